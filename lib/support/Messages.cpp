//===- Messages.cpp - Messages of the runtime and its fatal error ---------===//

#include "support/Messages.h"
#include "support/ThreadSafety.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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

static std::atomic<void (*)()> fatalErrorHandlerGlobal{nullptr};

void setFatalErrorHandler(void (*handler)()) {
  fatalErrorHandlerGlobal = handler;
}

static std::atomic<bool> fatalErrorStartedGlobal{false};
static Mutex fatalErrorMutexGlobal;
static bool fatalErrorPrintedGlobal GUARDED_BY(fatalErrorMutexGlobal) = false;
static Condition fatalErrorPrintedConditionGlobal;

// Bounds the wait of a later failure for the first one's message.
constexpr std::chrono::seconds FirstMessageTimeout(1);

void fatalError(llvm::StringRef message) {
  // The message first: whatever the handler waits for, the reason is out.
  // Only the first: what fails on the way out (memory that runs out again
  // in the drain, another thread's failure meanwhile) ends the same process
  // for the same reason. A later failure waits until that message is out,
  // since its handler may be the one to abort the process.
  if (!fatalErrorStartedGlobal.exchange(true)) {
    printLine(stderr, "[TavRuntime] Internal Error: ", message);
    MutexLock lock(fatalErrorMutexGlobal);
    fatalErrorPrintedGlobal = true;
    fatalErrorPrintedConditionGlobal.notifyAll();
  } else {
    auto deadline = std::chrono::steady_clock::now() + FirstMessageTimeout;
    MutexLock lock(fatalErrorMutexGlobal);
    while (!fatalErrorPrintedGlobal &&
           fatalErrorPrintedConditionGlobal.waitUntil(fatalErrorMutexGlobal,
                                                      deadline))
      continue;
  }
  if (void (*handler)() = fatalErrorHandlerGlobal.load())
    handler();
  std::abort();
}

void fatalOutOfMemory() { fatalError("Out of memory"); }

// Below this a block that cannot be had blames no model: any process needs
// as much at any moment.
constexpr uint64_t LargeBlockBytes = uint64_t(1) << 20;

void fatalAllocationFailure(llvm::StringRef what, uint64_t bytes) {
  if (bytes < LargeBlockBytes)
    fatalOutOfMemory();
  fatalError("Unable to allocate " + what.str() + " of " +
             std::to_string(bytes) + " byte(s)");
}

void printDebugLine(llvm::StringRef text) {
  printLine(stdout, "[TavRuntime] ", text);
}

bool printDebugLineBefore(llvm::StringRef text,
                          std::chrono::steady_clock::time_point deadline) {
  // The stream's lock has no timed form: polled, at a millisecond a try.
  while (ftrylockfile(stdout) != 0) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  printLine(stdout, "[TavRuntime] ", text);
  funlockfile(stdout);
  return true;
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
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      result += '\\';
      result += c;
    } else if (c == '\n') {
      result += "\\n";
    } else if (c == '\t') {
      result += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      result += "\\x";
      result += "0123456789abcdef"[byte >> 4];
      result += "0123456789abcdef"[byte & 0xf];
    } else {
      result += c;
    }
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
