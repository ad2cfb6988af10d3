//===- FormatStreamTest.cpp - The print operation of compiled models ------===//

#include "runtime/FormatStream.h"

#include "ChildProcess.h"

#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using quorv::tav::runtime::impl::flushPrintedText;
using quorv::tav::runtime::impl::flushPrintedTextBefore;
using quorv::tav::runtime::impl::lockPrinting;
using quorv::tav::runtime::impl::tavRuntimeIR_format;

// Counts the operator new calls made while `countingGlobal` is set: APInt
// takes its words from operator new[], nothing else in a print does.
static bool countingGlobal = false;
static size_t allocationsGlobal = 0;

static void *countedAllocation(size_t size) {
  if (countingGlobal)
    ++allocationsGlobal;
  if (void *memory = std::malloc(size ? size : 1))
    return memory;
  throw std::bad_alloc();
}

void *operator new(size_t size) { return countedAllocation(size); }
void *operator new[](size_t size) { return countedAllocation(size); }
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete[](void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, size_t) noexcept { std::free(memory); }
void operator delete[](void *memory, size_t) noexcept { std::free(memory); }

namespace {

using Stream = std::vector<TavFormatDescriptor>;

TavFormatDescriptor ofKind(uint64_t kind) {
  TavFormatDescriptor record;
  // Unread payload bytes must not matter.
  std::memset(&record, 0xa5, sizeof(record));
  record.kind = kind;
  return record;
}

TavFormatDescriptor end() { return ofKind(TavFormatEnd); }
TavFormatDescriptor character() { return ofKind(TavFormatChar); }

TavFormatDescriptor text(uint64_t length) {
  TavFormatDescriptor record = ofKind(TavFormatText);
  record.payload.text.textLength = length;
  return record;
}

/// `bytes` holds all 16 bytes of the payload.
TavFormatDescriptor literal(const char (&bytes)[17]) {
  TavFormatDescriptor record = ofKind(TavFormatLiteral);
  std::memcpy(record.payload.literal, bytes, sizeof(record.payload.literal));
  return record;
}

struct IntegerFields {
  int16_t bitWidth;
  int8_t radix = 10;
  int16_t minWidth = -1;
  char paddingChar = '0';
  bool isLeftAligned = false;
  bool isUpperCase = false;
  bool isSigned = false;
};

TavFormatDescriptor integer(const IntegerFields &fields) {
  TavFormatDescriptor record = ofKind(TavFormatInteger);
  auto &integer = record.payload.integer;
  integer.bitWidth = fields.bitWidth;
  integer.minWidth = fields.minWidth;
  integer.radix = fields.radix;
  integer.paddingChar = fields.paddingChar;
  integer.isLeftAligned = fields.isLeftAligned;
  integer.isUpperCase = fields.isUpperCase;
  integer.isSigned = fields.isSigned;
  return record;
}

/// What one call prints, once the stream's buffer reaches standard output.
template <typename... Args>
std::string printed(const Stream &stream, Args... args) {
  flushPrintedText();
  testing::internal::CaptureStdout();
  tavRuntimeIR_format(stream.data(), args...);
  flushPrintedText();
  return testing::internal::GetCapturedStdout();
}

TEST(FormatStreamTest, EndFirstPrintsNothing) {
  EXPECT_EQ(printed({end(), character(), text(3)}, uint64_t('x'), "abc"), "");
}

TEST(FormatStreamTest, TextAndLiteralBytes) {
  const char withNul[] = "a\0b\0c";
  EXPECT_EQ(printed({text(0), text(5), literal("fifteen chars..\0"),
                     literal("\0ignored after 0"), literal("ab\0zzzzzzzzzzzzz"),
                     end()},
                    "not written", withNul),
            std::string("a\0b\0c", 5) + "fifteen chars.." + "ab");
}

TEST(FormatStreamTest, CharWritesLowestEightBits) {
  EXPECT_EQ(printed({character(), character(), character(), end()},
                    uint64_t(0x141), uint64_t(0xffffffffffffff0a), uint64_t(0)),
            std::string("A\n\0", 3));
}

TEST(FormatStreamTest, UnknownKindsAreSkippedWithoutConsuming) {
  uint64_t value = 42;
  EXPECT_EQ(printed({character(), ofKind(7), integer({32, 10, 0}), ofKind(5),
                     ofKind(UINT64_MAX), character(), end()},
                    uint64_t('x'), &value, uint64_t('y')),
            "x42y");
}

TEST(FormatStreamTest, IntegerReadsItsWordsOnly) {
  // Bits above the width in the last word are ignored.
  const uint64_t bit64Clear[] = {0, 0xfffffffffffffffe};
  const uint64_t bit64Set[] = {1, 3};
  const uint64_t eightBits[] = {0xffffffffffffff05};
  const uint64_t threeWords[] = {0, 0, 0xff};
  EXPECT_EQ(printed({integer({65, 16}), integer({65, 16}),
                     integer({65, 10, 0, '0', false, false, true}),
                     integer({8, 10}), integer({130, 16}), end()},
                    bit64Clear, bit64Set, bit64Set, eightBits, threeWords),
            "00000000000000000"
            "10000000000000001"
            "-18446744073709551615"
            "005"
            "300000000000000000000000000000000");
}

TEST(FormatStreamTest, NegativeMinWidthTakesTheDefault) {
  uint64_t value = 42;
  EXPECT_EQ(printed({integer({32, 10, -1}), integer({32, 10, 0}),
                     integer({32, 10, INT16_MIN}), integer({32, 10, 3}), end()},
                    &value, &value, &value, &value),
            "0000000042"
            "42"
            "0000000042"
            "042");
}

// Each flag of the record reaches the conversion as itself.
TEST(FormatStreamTest, IntegerFlags) {
  uint64_t value = 0xab;
  uint64_t minusTwo = 0xfe;
  EXPECT_EQ(printed({integer({12, 16, -1, '_'}),
                     integer({12, 16, -1, '_', false, true}),
                     integer({12, 16, 5, '_', true}),
                     integer({8, 10, -1, '*', false, false, true}),
                     integer({8, 10, -1, '*'}), integer({8, 36, 0}), end()},
                    &value, &value, &value, &minusTwo, &minusTwo, &value),
            "_ab"
            "_AB"
            "ab   "
            "**-2"
            "254"
            "4r");
}

// Past the sixth argument the list continues on the stack.
TEST(FormatStreamTest, ArgumentsAreTakenInRecordOrder) {
  const uint64_t values[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  Stream stream;
  for (int i = 0; i < 3; ++i) {
    stream.push_back(text(2));
    stream.push_back(integer({4, 16, 0}));
    stream.push_back(literal("|\0.............."));
    stream.push_back(integer({4, 10, 0}));
    stream.push_back(character());
    stream.push_back(integer({4, 2, 0}));
  }
  stream.push_back(end());
  EXPECT_EQ(printed(stream, "a:", &values[0], &values[1], uint64_t(','),
                    &values[2], "b:", &values[3], &values[4], uint64_t(','),
                    &values[5], "c:", &values[6], &values[7], uint64_t(','),
                    &values[8]),
            "a:1|2,11b:4|5,110c:7|8,1001");
}

TEST(FormatStreamTest, ZeroBitIntegerReadsNoWord) {
  const uint64_t *none = nullptr;
  EXPECT_EQ(
      printed({integer({0, 10}), integer({0, 16}), integer({0, 2, 3, '#'}),
               integer({0, 10, -1, ' ', false, false, true}), character(),
               end()},
              none, none, none, none, uint64_t('z')),
      "0"
      "0"
      "##0"
      "0"
      "z");
}

TEST(FormatStreamTest, NegativeBitWidthConsumesAndPrintsNothing) {
  const uint64_t *none = nullptr;
  EXPECT_EQ(
      printed({integer({-1}), integer({INT16_MIN, 16}), character(), end()},
              none, none, uint64_t('q')),
      "q");
}

TEST(FormatStreamTest, IntegersUpTo64BitsAllocateNothing) {
  uint64_t words[] = {~0ull, ~0ull};
  // The stream's own buffer is set up by its first write.
  printed({literal("warm-up\0........"), end()});
  auto allocationsOf = [&](int16_t bitWidth) {
    Stream stream = {integer({bitWidth, 16}), end()};
    flushPrintedText();
    testing::internal::CaptureStdout();
    allocationsGlobal = 0;
    countingGlobal = true;
    tavRuntimeIR_format(stream.data(), words);
    countingGlobal = false;
    flushPrintedText();
    testing::internal::GetCapturedStdout();
    return allocationsGlobal;
  };
  EXPECT_EQ(allocationsOf(0), 0u);
  EXPECT_EQ(allocationsOf(1), 0u);
  EXPECT_EQ(allocationsOf(64), 0u);
  EXPECT_GT(allocationsOf(65), 0u);
}

// To a file the text waits in the buffer: a flush writes it out at once, so
// that it comes before what the host writes next; a normal exit writes out
// what is left, and a process that ends without its exit handlers loses it.
TEST(FormatStreamTest, ToAFileTheTextWaitsForAFlush) {
  flushPrintedText();
  Stream stream = {literal("buffered\0......."), end()};
  struct Case {
    bool flush, normalExit;
    const char *out;
  };
  const Case cases[] = {{false, true, "|buffered"},
                        {true, true, "buffered|"},
                        {true, false, "buffered|"},
                        {false, false, "|"}};
  for (const Case &row : cases) {
    SCOPED_TRACE(std::string("flush ") + (row.flush ? "yes" : "no") +
                 ", normal exit " + (row.normalExit ? "yes" : "no"));
    quorv::test::ChildResult result = quorv::test::runInChild([&] {
      tavRuntimeIR_format(stream.data());
      if (row.flush)
        flushPrintedText();
      if (::write(STDOUT_FILENO, "|", 1) != 1)
        return 3;
      if (!row.normalExit)
        _exit(0);
      return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.err, "");
  }
}

/// Everything the pipe holds now, without waiting.
std::string drained(int readEnd) {
  ::fcntl(readEnd, F_SETFL, O_NONBLOCK);
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(readEnd, chunk, sizeof(chunk))) > 0;)
    text.append(chunk, size_t(got));
  return text;
}

// The way into a fatal error never waits for a pipe nobody reads, nor for the
// print lock that a call stuck on such a pipe holds: it gives up at its
// deadline and drops what it could not write, and the stream goes on with
// the next text. The children end with _exit, as an abort would; an alarm
// ends one that blocks all the same.
TEST(FormatStreamTest, BoundedFlushGivesUpOnAFullPipe) {
  flushPrintedText();
  Stream dropped = {literal("dropped\0........"), end()};
  Stream kept = {literal("kept\0..........."), end()};
  auto soon = [] {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  };
  quorv::test::ChildResult full = quorv::test::runInChild([&] {
    alarm(30);
    int readEnd = quorv::test::stdoutToAFullPipe();
    if (readEnd < 0)
      return 3;
    tavRuntimeIR_format(dropped.data());
    flushPrintedTextBefore(soon());
    // The reader wakes up: the pipe held only what filled it.
    if (drained(readEnd).find_first_not_of('\0') != std::string::npos)
      return 4;
    tavRuntimeIR_format(kept.data());
    flushPrintedTextBefore(soon());
    std::fputs(drained(readEnd).c_str(), stderr);
    _exit(0);
  });
  EXPECT_EQ(full.signal, 0);
  EXPECT_EQ(full.exitCode, 0);
  EXPECT_EQ(full.err, "kept");

  quorv::test::ChildResult locked = quorv::test::runInChild([&] {
    alarm(30);
    if (quorv::test::stdoutToAFullPipe() < 0)
      return 3;
    tavRuntimeIR_format(kept.data());
    std::atomic<bool> holding{false};
    std::thread stuck([&] {
      lockPrinting();
      holding = true;
      pause();
    });
    stuck.detach();
    while (!holding)
      std::this_thread::yield();
    flushPrintedTextBefore(soon());
    _exit(0);
  });
  EXPECT_EQ(locked.signal, 0);
  EXPECT_EQ(locked.exitCode, 0);
  EXPECT_EQ(locked.err, "");
}

} // namespace
