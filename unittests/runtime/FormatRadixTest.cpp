//===- FormatRadixTest.cpp - Every radix a record can carry ---------------===//
//
// A format record's radix is whatever the model compiler wrote: 2 to 36 print
// their digits, anything else prints nothing for that record, and the record
// still takes its argument, so the records behind it print their own.
//
//===----------------------------------------------------------------------===//

#include "runtime/FormatStream.h"
#include "support/FormatInteger.h"

#include "llvm/ADT/APInt.h"
#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

using quorv::tav::runtime::impl::flushPrintedText;
using quorv::tav::runtime::impl::tavRuntimeIR_format;

namespace {

// Every width is printed as its largest value, all bits set.
const uint64_t allOnesGlobal[] = {~0ull, ~0ull};

struct RadixCase {
  int radix;
  const char *oneBit, *bits64, *bits128;
};

const RadixCase RadixCasesGlobal[] = {
    {-1, "", "", ""},
    {0, "", "", ""},
    {1, "", "", ""},
    {3, "1", "11112220022122120101211020120210210211220",
     "20220110212100202101200021101201102122102221202111100102211021102001002"
     "1100121010"},
    {36, "1", "3w5e11264sgsf", "f5lxx1zz5pnorynqglhzmsp33"},
    {37, "", "", ""},
    {255, "", "", ""},
};

std::string formatted(unsigned bits, unsigned radix) {
  std::string text;
  llvm::raw_string_ostream os(text);
  quorv::formatInteger(os, llvm::APInt(bits, (bits + 63) / 64, allOnesGlobal),
                       radix, /*isUpperCase=*/false, /*isLeftAligned=*/false,
                       '0', /*minWidth=*/0, /*isSigned=*/false);
  return text;
}

TavFormatDescriptor integerRecord(int16_t bits, int8_t radix) {
  TavFormatDescriptor record;
  std::memset(&record, 0, sizeof(record));
  record.kind = TavFormatInteger;
  record.payload.integer.bitWidth = bits;
  record.payload.integer.minWidth = 0;
  record.payload.integer.radix = radix;
  return record;
}

/// One record of `bits` and `radix` between two characters, as printed.
std::string printedBetweenMarks(int16_t bits, int8_t radix) {
  TavFormatDescriptor character;
  std::memset(&character, 0, sizeof(character));
  character.kind = TavFormatChar;
  TavFormatDescriptor end;
  std::memset(&end, 0, sizeof(end));
  const TavFormatDescriptor stream[] = {character, integerRecord(bits, radix),
                                        character, end};
  flushPrintedText();
  testing::internal::CaptureStdout();
  tavRuntimeIR_format(stream, uint64_t('<'), allOnesGlobal, uint64_t('>'));
  flushPrintedText();
  return testing::internal::GetCapturedStdout();
}

TEST(FormatRadixTest, DigitsOnlyForRadixTwoToThirtySix) {
  for (const RadixCase &row : RadixCasesGlobal) {
    SCOPED_TRACE("radix " + std::to_string(row.radix));
    const std::pair<unsigned, std::string> widths[] = {
        {1, row.oneBit}, {64, row.bits64}, {128, row.bits128}};
    for (const auto &[bits, digits] : widths) {
      SCOPED_TRACE(std::to_string(bits) + " bit(s)");
      // The support function takes the radix as an unsigned number, the
      // record as a signed byte: -1 and 255 are the same record.
      EXPECT_EQ(formatted(bits, static_cast<unsigned>(row.radix)), digits);
      EXPECT_EQ(printedBetweenMarks(static_cast<int16_t>(bits),
                                    static_cast<int8_t>(row.radix)),
                "<" + digits + ">");
    }
  }
}

} // namespace
