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

#include "support/ExceptionBarrier.h"
#include "support/FormatInteger.h"

#include "llvm/ADT/APInt.h"
#include "llvm/Support/raw_ostream.h"

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace quorv::tav::runtime::impl {

namespace {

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

void printRecords(const TavFormatDescriptor *fmt, va_list &args) {
  llvm::raw_ostream &os = llvm::outs();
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

// Instances on different threads print through the one buffered stream: a
// call holds the lock for all of its records, so that neither the stream nor
// a call's text is torn.
static std::mutex printMutexGlobal;

void tavRuntimeIR_format(const TavFormatDescriptor *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  exceptionBarrier([&] {
    // A host may fork or exit before it allocates: the fork handlers and
    // the exit handler that writes the text out must be in place.
    ProcessEnds::enterLibrary();
    ProcessEnds::watchExit();
    std::lock_guard<std::mutex> lock(printMutexGlobal);
    printRecords(fmt, args);
  });
  va_end(args);
}

void flushPrintedText() {
  // The lock may be held by the very call that failed: no waiting for it.
  std::unique_lock<std::mutex> lock(printMutexGlobal, std::defer_lock);
  for (int attempt = 0; attempt < 100 && !lock.try_lock(); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  llvm::outs().flush();
}

void lockPrinting() { printMutexGlobal.lock(); }
void unlockPrinting() { printMutexGlobal.unlock(); }

} // namespace quorv::tav::runtime::impl
