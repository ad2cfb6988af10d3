//===- Messages.cpp - Messages of the runtime and its fatal error ---------===//

#include "support/Messages.h"
#include "runtime/FormatStream.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <thread>

namespace quorv::tav::runtime::impl {

static void printLine(std::FILE *stream, llvm::StringRef prefix,
                      llvm::StringRef text) {
  // One line at a time, also when instances on several threads report.
  flockfile(stream);
  std::fwrite(prefix.data(), 1, prefix.size(), stream);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
  funlockfile(stream);
}

static std::atomic<void (*)()> beforeAbortGlobal{nullptr};
static std::atomic<bool> abortingGlobal{false};
static std::atomic<pthread_t> abortingThreadGlobal{0};

void setBeforeAbort(void (*hook)()) { beforeAbortGlobal = hook; }

void fatalError(llvm::StringRef message) {
  flushPrintedText();
  printLine(stderr, "[TavRuntime] Internal Error: ", message);
  if (abortingGlobal.exchange(true)) {
    // Another thread is already on its way out, and its hook may wait for
    // this one's worker; the first to abort ends the process. A failure
    // inside the hook itself aborts at once.
    if (!pthread_equal(abortingThreadGlobal.load(), pthread_self()))
      std::this_thread::sleep_for(std::chrono::seconds(30));
    std::abort();
  }
  abortingThreadGlobal = pthread_self();
  if (void (*hook)() = beforeAbortGlobal.load())
    hook();
  std::abort();
}

void printDebugLine(llvm::StringRef text) {
  printLine(stdout, "[TavRuntime] ", text);
}

void printWarning(llvm::StringRef text) {
  printLine(stderr, "[TavRuntime] WARNING: ", text);
}

void printError(llvm::StringRef text) {
  printLine(stderr, "[TavRuntime] ERROR: ", text);
}

llvm::StringRef shownModelName(const char *modelName) {
  return modelName ? llvm::StringRef(modelName) : llvm::StringRef("<NULL>");
}

std::string quoted(llvm::StringRef text) {
  std::string result;
  result.reserve(text.size() + 2);
  result += '"';
  for (char c : text) {
    if (c == '"' || c == '\\')
      result += '\\';
    result += c;
  }
  result += '"';
  return result;
}

void MalformedBufferReport::operator()(llvm::StringRef format,
                                       llvm::StringRef path,
                                       llvm::StringRef what) {
  if (reported)
    return;
  reported = true;
  printError("Malformed trace buffer for " + format.str() + " trace file " +
             quoted(path) + ": " + what.str() +
             "; the rest of the buffer is dropped.");
}

} // namespace quorv::tav::runtime::impl
