//===- FormatStream.cpp - The print operation of compiled models ----------===//
//
// Compiled models pass every argument in one 64-bit integer-class position of
// a variadic call, so each consuming record takes exactly one va_arg of a
// 64-bit type, and records of unknown kinds take none: the arguments of the
// records behind them still match.
//
//===----------------------------------------------------------------------===//

#include "runtime/FormatStream.h"
#include "runtime/ProcessEnds.h"

#include "support/ErrorText.h"
#include "support/ExceptionBarrier.h"
#include "support/FormatInteger.h"
#include "support/Messages.h"
#include "support/ThreadSafety.h"

#include "llvm/ADT/APInt.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <new>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace quorv::tav::runtime::impl {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

/// The printed text's buffer: the size of a pipe's or a file system's block,
/// as the standard output streams of the C library and of LLVM take.
constexpr size_t BufferSize = 4096;

/// Standard output for the text that models print. Writes with write(2)
/// itself, so that a failure is ours to report (LLVM's stream of standard
/// output ends the process with exit(1) at exit when one of its writes
/// failed) and a deadline can bound the wait for a full pipe.
class PrintedTextStream final : public llvm::raw_ostream {
public:
  PrintedTextStream(char *buffer, size_t size) { SetBuffer(buffer, size); }

  /// Whether standard output is a terminal, where each print call writes
  /// its text out before it returns. Asked whenever the buffer is empty at
  /// the start of a call, so that a host that moves descriptor 1 elsewhere
  /// gets what the new place wants; to a file that is once a buffer.
  bool isOnTerminal() const { return onTerminal; }
  void checkTerminal() {
    // isatty() sets errno on a file; the host's errno is none of ours.
    int savedErrno = errno;
    onTerminal = ::isatty(STDOUT_FILENO) == 1;
    errno = savedErrno;
  }

  /// flush(), giving up at `deadline`.
  void flushBefore(Deadline deadline) {
    this->deadline = deadline;
    flush();
    this->deadline.reset();
  }

private:
  void write_impl(const char *data, size_t size) override;
  uint64_t current_pos() const override { return position; }
  bool waitUntilWritable();
  void reportFailure(int error);

  uint64_t position = 0;
  /// On a terminal each call's text appears as the call returns.
  bool onTerminal = false;
  std::optional<Deadline> deadline;
  bool failureReported = false;
};

/// Whether standard output takes more, waiting for it up to the deadline,
/// or for good without one (a host may have made it non-blocking).
bool PrintedTextStream::waitUntilWritable() {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= Deadline::duration::zero())
        return false;
      // Rounded up: a poll that ends a little early only polls again.
      timeoutMs = int(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
    }
    pollfd output = {STDOUT_FILENO, POLLOUT, 0};
    int ready = ::poll(&output, 1, timeoutMs);
    // A hang-up or an error comes out of the write that follows.
    if (ready > 0)
      return true;
    if (ready < 0 && errno != EINTR)
      return true;
  }
}

void PrintedTextStream::write_impl(const char *data, size_t size) {
  position += size;
  while (size > 0) {
    size_t chunk = size;
    if (deadline) {
      if (!waitUntilWritable())
        return;
      // A pipe that poll() calls writable takes this much without blocking.
      chunk = std::min<size_t>(size, PIPE_BUF);
    }
    ssize_t written = ::write(STDOUT_FILENO, data, chunk);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The host made standard output non-blocking.
        if (!deadline)
          waitUntilWritable();
        continue;
      }
      reportFailure(errno);
      return;
    }
    data += written;
    size -= size_t(written);
  }
}

void PrintedTextStream::reportFailure(int error) {
  if (failureReported)
    return;
  failureReported = true;
  // Built on the stack: the report may come on the way into a fatal error.
  llvm::SmallString<192> message("Failed to write printed text to standard "
                                 "output (");
  message += ErrorText(error).c_str();
  message += "); the printed text is incomplete.";
  printError(message);
}

// Instances on different threads print through the one stream: a call holds
// the lock for all of its records, so that neither the stream nor a call's
// text is torn.
Mutex printMutexGlobal;
// The thread inside a print call, or 0: a signal handler that interrupted
// that call on its own thread must not wait for the lock it holds.
std::atomic<pthread_t> printingThreadGlobal{0};

// Made under printMutexGlobal by the first print, in static storage, and
// never destroyed. Used under printMutexGlobal; read without it only to see
// whether a print came before.
alignas(PrintedTextStream) unsigned char streamStorageGlobal[sizeof(
    PrintedTextStream)];
char bufferGlobal[BufferSize];
std::atomic<PrintedTextStream *> streamGlobal{nullptr};

PrintedTextStream &streamLocked() REQUIRES(printMutexGlobal) {
  PrintedTextStream *stream = streamGlobal.load(std::memory_order_relaxed);
  if (!stream) {
    stream = new (streamStorageGlobal)
        PrintedTextStream(bufferGlobal, sizeof(bufferGlobal));
    streamGlobal.store(stream, std::memory_order_relaxed);
  }
  return *stream;
}

bool insideOwnPrintCall() {
  return pthread_equal(printingThreadGlobal.load(std::memory_order_relaxed),
                       pthread_self());
}

/// Runs `flush` on the stream, once there is one, under the print lock; a
/// signal handler inside a print call of its own thread, which holds the
/// lock, runs it without. A lock taken on a condition, which the analysis
/// cannot follow.
template <typename Flush>
void flushLocked(Flush &&flush) NO_THREAD_SAFETY_ANALYSIS {
  bool locks = !insideOwnPrintCall();
  if (locks)
    printMutexGlobal.lock();
  if (PrintedTextStream *stream = streamGlobal.load(std::memory_order_relaxed))
    flush(*stream);
  if (locks)
    printMutexGlobal.unlock();
}

/// Holds the print lock for one call, and says whose call it is.
class SCOPED_CAPABILITY PrintCall {
public:
  PrintCall() ACQUIRE(printMutexGlobal) {
    printMutexGlobal.lock();
    printingThreadGlobal.store(pthread_self(), std::memory_order_relaxed);
  }
  ~PrintCall() RELEASE() {
    printingThreadGlobal.store(0, std::memory_order_relaxed);
    printMutexGlobal.unlock();
  }
  PrintCall(const PrintCall &) = delete;
  PrintCall &operator=(const PrintCall &) = delete;
};

void printInteger(llvm::raw_ostream &os, const TavFormatDescriptor &record,
                  const uint64_t *words) {
  const auto &integer = record.payload.integer;
  // Widths below 0 are outside what the model compiler emits; the argument
  // is still consumed (by the caller), so the records behind stay in step.
  if (integer.bitWidth < 0)
    return;
  unsigned bitWidth = static_cast<unsigned>(integer.bitWidth);
  // A 0-bit value has no words and its pointer may be null, while APInt's
  // word-array constructor reads the first word whatever the count.
  llvm::APInt value = bitWidth == 0
                          ? llvm::APInt::getZeroWidth()
                          : llvm::APInt(bitWidth, (bitWidth + 63) / 64, words);
  std::optional<int32_t> minWidth;
  if (integer.minWidth >= 0)
    minWidth = integer.minWidth;
  formatInteger(os, value, static_cast<unsigned>(integer.radix),
                integer.isUpperCase != 0, integer.isLeftAligned != 0,
                integer.paddingChar, minWidth, integer.isSigned != 0);
}

void printRecords(llvm::raw_ostream &os, const TavFormatDescriptor *fmt,
                  va_list &args) {
  for (const TavFormatDescriptor *record = fmt;; ++record) {
    switch (record->kind) {
    case TavFormatEnd:
      return;
    case TavFormatText: {
      const char *text = va_arg(args, const char *);
      os.write(text, record->payload.text.textLength);
      break;
    }
    case TavFormatLiteral: {
      const char *literal = record->payload.literal;
      os.write(literal, strnlen(literal, sizeof(record->payload.literal)));
      break;
    }
    case TavFormatInteger:
      printInteger(os, *record, va_arg(args, const uint64_t *));
      break;
    case TavFormatChar:
      os << static_cast<char>(va_arg(args, uint64_t) & 0xff);
      break;
    default:
      break;
    }
  }
}

} // namespace

void tavRuntimeIR_format(const TavFormatDescriptor *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  exceptionBarrier([&] {
    // A host may fork before it allocates: the fork handlers, which hold
    // the print lock across fork(), must be in place before the first
    // print takes it.
    if (!streamGlobal.load(std::memory_order_relaxed))
      ProcessEnds::enterLibrary();
    PrintCall call;
    PrintedTextStream &os = streamLocked();
    // Text that goes into an empty buffer needs the exit handler to write
    // it out, also once the handler has run (for a print from a later exit
    // handler or static destructor); text beside it is written with it.
    if (os.GetNumBytesInBuffer() == 0) {
      ProcessEnds::watchExit();
      os.checkTerminal();
    }
    printRecords(os, fmt, args);
    if (os.isOnTerminal())
      os.flush();
  });
  va_end(args);
}

void flushPrintedText() {
  flushLocked([](PrintedTextStream &os) { os.flush(); });
}

void flushPrintedTextBefore(Deadline deadline) {
  if (insideOwnPrintCall()) {
    if (PrintedTextStream *stream =
            streamGlobal.load(std::memory_order_relaxed))
      stream->flushBefore(deadline);
    return;
  }
  // Waited for up to the deadline only, as its holder may be stuck in a
  // write for good.
  if (!printMutexGlobal.tryLockUntil(deadline))
    return;
  if (PrintedTextStream *stream = streamGlobal.load(std::memory_order_relaxed))
    stream->flushBefore(deadline);
  printMutexGlobal.unlock();
}

// Held from fork()'s prepare handler to its parent or child handler, a span
// the analysis cannot follow.
void lockPrinting() NO_THREAD_SAFETY_ANALYSIS { printMutexGlobal.lock(); }
void unlockPrinting() NO_THREAD_SAFETY_ANALYSIS { printMutexGlobal.unlock(); }

} // namespace quorv::tav::runtime::impl
