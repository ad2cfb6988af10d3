//===- TracePieces.h - A trace written as a sequence of files --*- C++ -*-===//
//
// A trace in pieces (traceSplit, or the host's tavRuntimeSplitTrace) is a
// sequence of whole trace files whose waveforms, laid end to end, are the
// full trace's. The numbered piece k is the trace path with ".k" inserted
// before the extension of its last component (top_0.vcd: top_0.1.vcd,
// top_0.2.vcd, ...); the host may name a piece itself.
//
// The simulation thread decides where a piece ends, as it decides the
// window and the switch: at the step after the writer found the piece at its
// size, or at the host's call. The cut goes to the worker with the snapshot
// buffer (TraceBuffer::pieceCut), and the worker completes the piece, opens
// the next file and begins it with the header and the values at the cut.
//
// This class keeps the names of the pieces, the path the status shows, and,
// with a keep count, the complete numbered pieces, the oldest of which it
// removes. The writer's thread (the worker, or the thread that ends the
// trace after the join) alone changes it once the trace has started.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TRACE_TRACEPIECES_H
#define QUORV_TAV_TRACE_TRACEPIECES_H

#include "trace/TraceFile.h"

#include "llvm/ADT/StringRef.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace quorv::tav::runtime::impl {

/// `path` with ".NUMBER" inserted before the extension of its last
/// component, or appended when that has none ("a/b.c.vcd": "a/b.c.2.vcd";
/// "a.d/trace": "a.d/trace.2"; ".vcd": ".vcd.2").
std::string numberedPiecePath(llvm::StringRef path, uint64_t number);

class TracePieces {
public:
  TracePieces() = default;
  TracePieces(const TracePieces &) = delete;
  TracePieces &operator=(const TracePieces &) = delete;

  /// Before the trace starts, on the simulation thread: the trace path.
  void setPath(const std::string &tracePath);
  /// Before the trace starts: with `splitSize` each piece ends at that size,
  /// the first file being the numbered piece 1; `keep`: how many numbered
  /// pieces stay.
  void setSplit(std::optional<uint64_t> splitSize,
                std::optional<uint64_t> keep);
  const std::optional<uint64_t> &splitSize() const { return size; }

  /// The path of the trace's first file.
  const std::string &firstPath() const { return paths.front(); }
  /// Any thread: the path of the piece being written, valid for as long as
  /// the trace lives.
  const std::string &currentPath() const {
    return *current.load(std::memory_order_acquire);
  }

  // The writer's thread (worker, or the ending thread after the join): may
  // wait for the file system, not for the simulation thread.

  /// The path of the next numbered piece.
  std::string nextNumberedPath() const {
    return numberedPiecePath(base, lastNumber + 1);
  }
  /// The trace goes on in `path`, from `time` on; `numbered` when it is
  /// the next numbered piece.
  void began(const std::string &path, bool numbered, uint64_t time);
  /// The trace has been cut, or is split by size.
  bool isInPieces() const { return inPieces; }
  /// The piece being written is complete at `time`, as the file `closed`:
  /// the debug line; with a keep count the
  /// numbered pieces beyond it go, oldest first. Removes only a regular
  /// file that is still the one written there, never a symlink.
  void completed(const TraceFile::Identity &closed, uint64_t time, bool debug);

private:
  std::string base;
  std::optional<uint64_t> size;
  std::optional<uint64_t> keep;
  // Every piece's path so far: a text the status handed out stays valid.
  std::deque<std::string> paths = {std::string()};
  std::atomic<const std::string *> current{&paths.front()};

  // The writer's thread once the trace has started.
  uint64_t lastNumber = 1;
  bool currentNumbered = false;
  uint64_t currentStart = 0;
  bool inPieces = false;
  std::deque<TraceFile::Identity> completeNumbered;
};

} // namespace quorv::tav::runtime::impl

#endif
