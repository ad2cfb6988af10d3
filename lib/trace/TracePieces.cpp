//===- TracePieces.cpp - A trace written as a sequence of files -----------===//

#include "trace/TracePieces.h"
#include "support/Messages.h"

#include <sys/stat.h>
#include <unistd.h>

namespace quorv::tav::runtime::impl {

std::string numberedPiecePath(llvm::StringRef path, uint64_t number) {
  // Without a slash, rfind gives npos and the addition wraps to 0, so the name starts at the
  // path's first character.
  size_t nameStart = path.rfind('/') + 1;
  size_t dot = path.rfind('.');
  std::string suffix = "." + std::to_string(number);
  // A name that only begins with a dot (".vcd") has no extension.
  if (dot == llvm::StringRef::npos || dot <= nameStart)
    return path.str() + suffix;
  return path.take_front(dot).str() + suffix + path.drop_front(dot).str();
}

void TracePieces::setPath(const std::string &tracePath) {
  base = tracePath;
  // Derives the first path again from the new base, so this and `setSplit` may be called in either
  // order.
  setSplit(size, keep);
}

void TracePieces::setSplit(std::optional<uint64_t> splitSize,
                           std::optional<uint64_t> keepCount) {
  size = splitSize;
  keep = keepCount;
  currentNumbered = size.has_value();
  inPieces = size.has_value();
  // Assigned in place: `current` already points at this element.
  paths.front() = size ? numberedPiecePath(base, 1) : base;
}

void TracePieces::began(const std::string &path, bool numbered, uint64_t time) {
  // A piece the host named uses up no number.
  if (numbered)
    ++lastNumber;
  currentNumbered = numbered;
  currentStart = time;
  inPieces = true;
  paths.push_back(path);
  // Stored only after the push, which leaves the deque's earlier elements where they are; the
  // release pairs with the acquire in `currentPath`.
  current.store(&paths.back(), std::memory_order_release);
}

void TracePieces::completed(const TraceFile::Identity &closed, uint64_t time,
                            bool debug) {
  if (debug)
    printDebugLine("Trace piece " + quoted(closed.path) + " complete (from " +
                   std::to_string(currentStart) + " fs to " +
                   std::to_string(time) + " fs)");
  // Still describes the closed piece, so this must run before `began`.
  if (!keep || !currentNumbered)
    return;
  completeNumbered.push_back(closed);
  // With a keep count of 2, completing piece 3 removes piece 1.
  while (completeNumbered.size() > *keep) {
    const TraceFile::Identity &oldest = completeNumbered.front();
    struct stat status;
    if (oldest.isRegular && ::lstat(oldest.path.c_str(), &status) == 0 &&
        S_ISREG(status.st_mode) && status.st_dev == oldest.device &&
        status.st_ino == oldest.inode)
      ::unlink(oldest.path.c_str());
    // Forgotten even if not unlinked, so the loop ends.
    completeNumbered.pop_front();
  }
}

} // namespace quorv::tav::runtime::impl
