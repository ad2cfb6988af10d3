//===- FormatIntegerTest.cpp - Padded integers of any width ---------------===//

#include "support/FormatInteger.h"

#include "llvm/ADT/APInt.h"
#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

using llvm::APInt;
using quorv::defaultIntegerWidth;
using quorv::formatInteger;

namespace {

std::string format(const APInt &value, unsigned radix, bool isSigned,
                   bool isUpperCase, std::optional<int32_t> minWidth,
                   char paddingChar, bool isLeftAligned) {
  std::string text;
  llvm::raw_string_ostream os(text);
  // formatInteger takes its arguments in another order than this helper. Several are bool, char or
  // integer types that convert to one another silently, so a swapped pair would still compile.
  formatInteger(os, value, radix, isUpperCase, isLeftAligned, paddingChar,
                minWidth, isSigned);
  os.flush();
  return text;
}

/// Schoolbook conversion: repeated division of 32-bit limbs by the radix.
std::string textbookDigits(const APInt &value, unsigned radix, bool isSigned,
                           bool isUpperCase) {
  // The width test comes first because a value of zero bits has no sign bit to ask about.
  bool negative = isSigned && value.getBitWidth() > 0 && value.isNegative();
  // Negating the smallest value wraps to the same bits, which read as unsigned are the right
  // magnitude: -128 in 8 bits stays 0x80, or 128.
  APInt magnitude = negative ? -value : value;
  std::vector<uint32_t> limbs;
  for (unsigned i = 0; i < magnitude.getNumWords(); ++i) {
    uint64_t word = magnitude.getRawData()[i];
    limbs.push_back(static_cast<uint32_t>(word));
    limbs.push_back(static_cast<uint32_t>(word >> 32));
  }
  const char *digitChars = isUpperCase ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       : "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string digits;
  auto isZero = [&] {
    return std::all_of(limbs.begin(), limbs.end(),
                       [](uint32_t limb) { return limb == 0; });
  };
  // Running once before the test gives zero its single "0", also when there are no limbs, as
  // all_of is true for an empty range. For 255 in radix 16 the rounds leave 15 with remainder 15,
  // then 0 with remainder 15: "ff".
  do {
    uint64_t remainder = 0;
    for (auto limb = limbs.rbegin(); limb != limbs.rend(); ++limb) {
      // The remainder is below the radix, at most 36 here, so the shifted sum fits 64 bits and the
      // quotient fits back into a 32-bit limb.
      uint64_t current = (remainder << 32) | *limb;
      *limb = static_cast<uint32_t>(current / radix);
      remainder = current % radix;
    }
    digits.push_back(digitChars[remainder]);
  } while (!isZero());
  // Digits were collected from the lowest up, so the sign goes last and the reversal brings it to
  // the front.
  if (negative)
    digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

struct FormatCase {
  const char *value; // decimal, may start with '-'
  unsigned bitWidth;
  unsigned radix;
  bool isSigned;
  bool isUpperCase;
  std::optional<int32_t> minWidth;
  char paddingChar;
  bool isLeftAligned;
  std::string expected;
};

TEST(FormatIntegerTest, EdgeCaseTable) {
  const std::optional<int32_t> none;
  // Padding goes in front of the sign, so -5 in 8 signed bits, default width 4, is "00-5". Left
  // alignment fills with spaces whatever the padding character.
  const FormatCase cases[] = {
      {"5", 8, 10, false, false, none, '0', false, "005"},
      {"5", 8, 10, false, false, none, ' ', false, "  5"},
      {"5", 8, 10, false, false, none, '0', true, "5  "},
      {"-5", 8, 10, true, false, none, '0', false, "00-5"},
      {"-128", 8, 10, true, false, none, ' ', false, "-128"},
      {"127", 8, 10, true, false, none, ' ', false, " 127"},
      {"255", 8, 16, false, true, none, '0', false, "FF"},
      {"255", 8, 16, false, false, none, '0', false, "ff"},
      {"10", 12, 16, false, true, none, '0', false, "00A"},
      {"5", 8, 2, false, false, none, '0', false, "00000101"},
      {"5", 8, 8, false, false, none, '0', false, "005"},
      {"-128", 8, 16, true, false, none, '0', false, "-80"},
      {"1", 1, 10, false, false, none, '0', false, "1"},
      {"-1", 1, 10, true, false, none, '0', false, "-1"},
      {"42", 32, 10, false, false, none, ' ', false, "        42"},
      {"42", 32, 10, false, false, 6, '0', false, "000042"},
      {"42", 32, 10, false, false, 1, '0', false, "42"},
      {"42", 32, 10, false, false, 0, '0', false, "42"},
      {"42", 32, 10, false, false, 5, '0', true, "42   "},
      // A negative width is no width.
      {"42", 32, 10, false, false, -1, '0', false, "0000000042"},
      {"42", 32, 10, false, false, -100, '0', true, "42        "},
      // Default decimal widths: the longest value of the type.
      {"-9223372036854775808", 64, 10, true, false, none, '0', false,
       "-9223372036854775808"},
      {"7", 64, 10, true, false, none, ' ', false, std::string(19, ' ') + "7"},
      {"7", 64, 10, false, false, none, '0', false, std::string(19, '0') + "7"},
      {"7", 32, 10, false, false, none, '0', false, "0000000007"},
      {"7", 16, 10, false, false, none, '0', false, "00007"},
      // Zero bits: one digit in decimal, no padding in the binary radixes.
      {"0", 0, 10, false, false, none, '#', false, "0"},
      {"0", 0, 10, true, false, none, '#', false, "0"},
      {"0", 0, 2, false, false, none, '#', false, "0"},
      {"0", 0, 8, false, false, none, '#', false, "0"},
      {"0", 0, 16, false, false, none, '#', false, "0"},
      {"0", 0, 16, false, false, 3, '#', false, "##0"},
      // Radix 36 takes the decimal default width.
      {"35", 8, 36, false, true, none, '0', false, "00Z"},
      {"-35", 8, 36, true, false, none, ' ', false, "  -z"},
      // Padding past the inline buffers is written whole.
      {"42", 32, 10, false, false, 65, '*', false, std::string(63, '*') + "42"},
      {"42", 32, 10, false, false, 100, '*', true, "42" + std::string(98, ' ')},
      {"1", 8, 10, false, false, 1000, '0', false, std::string(999, '0') + "1"},
      // Digits past the inline buffer: 65 and 1000 bits.
      {"18446744073709551616", 65, 16, false, false, none, '0', false,
       "10000000000000000"},
      {"18446744073709551616", 65, 2, false, false, none, '0', false,
       "1" + std::string(64, '0')},
      {"1", 1000, 16, false, false, none, '0', false,
       std::string(249, '0') + "1"},
  };
  for (const FormatCase &c : cases) {
    SCOPED_TRACE(std::string(c.value) + " as " + std::to_string(c.bitWidth) +
                 " bits, radix " + std::to_string(c.radix));
    // The text is stored as two's complement, so "-35" in 8 bits holds 221, and isSigned alone
    // decides how it is read back.
    APInt value = c.bitWidth == 0 ? APInt::getZeroWidth()
                                  : APInt(c.bitWidth, c.value, 10);
    EXPECT_EQ(format(value, c.radix, c.isSigned, c.isUpperCase, c.minWidth,
                     c.paddingChar, c.isLeftAligned),
              c.expected);
  }
}

// Digits are never cut to a smaller width, and a negative value in a binary
// radix may exceed the default width by its sign; shorter ones are padded
// like any other.
TEST(FormatIntegerTest, LongTextIsNotCut) {
  APInt allOnes = APInt::getAllOnes(1000);
  EXPECT_EQ(format(allOnes, 16, false, false, 3, '0', false),
            std::string(250, 'f'));
  // The default width is 8 here. "-1" gets six zeros, while -128 needs eight digits and a sign, so
  // its nine characters stand unpadded.
  EXPECT_EQ(
      format(APInt(8, -1, true), 2, true, false, std::nullopt, '0', false),
      "000000-1");
  EXPECT_EQ(
      format(APInt(8, -128, true), 2, true, false, std::nullopt, '0', false),
      "-10000000");
}

// The decimal default is ceil((b - s) * 0.30103) + s: exactly the length of
// the longest value up to 13300 unsigned and 13301 signed bits, one more
// beyond, where 0.30103 overtakes log10(2) by a whole digit.
TEST(FormatIntegerTest, DefaultDecimalWidthFitsLongestValue) {
  // Widths 0 and 1 are checked apart from the loops. Zero bits still print "0", and one signed bit
  // can hold -1, which takes two characters where the formula alone would give 1.
  EXPECT_EQ(defaultIntegerWidth(0, 10, false), 1u);
  EXPECT_EQ(defaultIntegerWidth(0, 10, true), 1u);
  EXPECT_EQ(defaultIntegerWidth(1, 10, false), 1u);
  EXPECT_EQ(defaultIntegerWidth(1, 10, true), 2u);
  // Decimal digits of 2^b, least significant first; 2^b - 1 has as many,
  // since no power of two is a power of ten.
  std::vector<uint8_t> powerOfTwo{1};
  // Indexed by exponent: lengthOfPower[b] is the number of decimal digits of 2^b, starting with 1
  // for 2^0.
  std::vector<size_t> lengthOfPower{1};
  for (unsigned b = 1; b <= 13302; ++b) {
    unsigned carry = 0;
    // Doubles the number in place. 512 is held as 2, 1, 5 and turns into 4, 2, 0 with a carry of
    // 1, which is appended to make 1024.
    for (uint8_t &digit : powerOfTwo) {
      unsigned doubled = digit * 2u + carry;
      digit = static_cast<uint8_t>(doubled % 10);
      carry = doubled / 10;
    }
    if (carry)
      powerOfTwo.push_back(static_cast<uint8_t>(carry));
    lengthOfPower.push_back(powerOfTwo.size());
  }
  for (unsigned b = 2; b <= 13300; ++b)
    ASSERT_EQ(defaultIntegerWidth(b, 10, false), lengthOfPower[b]) << b;
  // The longest signed value is -2^(b-1), hence the shifted index and the extra place for the
  // sign: for 8 bits, the 3 digits of 128 plus 1 give 4.
  for (unsigned b = 2; b <= 13301; ++b)
    ASSERT_EQ(defaultIntegerWidth(b, 10, true), lengthOfPower[b - 1] + 1) << b;
  // 13301 * 0.30103 is just above 4004 and rounds up to 4005, though 2^13301 has 4004 digits. One
  // signed bit more adds the sign to the same count.
  EXPECT_EQ(lengthOfPower[13301], 4004u);
  EXPECT_EQ(defaultIntegerWidth(13301, 10, false), 4005u);
  EXPECT_EQ(defaultIntegerWidth(13302, 10, true), 4006u);
  EXPECT_EQ(defaultIntegerWidth(13301, 36, false), 4005u);

  std::string largest = format(APInt::getAllOnes(13301), 10, false, false,
                               std::nullopt, '0', false);
  EXPECT_EQ(largest.size(), 4005u);
  // 4004 digits in a width of 4005 leave room for exactly one padding zero.
  EXPECT_EQ(largest[0], '0');
  EXPECT_NE(largest[1], '0');
  std::string mostNegative = format(APInt::getSignedMinValue(13302), 10, true,
                                    false, std::nullopt, ' ', false);
  EXPECT_EQ(mostNegative.size(), 4006u);
  EXPECT_EQ(mostNegative.substr(0, 2), " -");
  EXPECT_NE(mostNegative[2], '0');
}

// Radix 2, 8 and 16 pad to the digits of the all-ones value, whatever the
// signedness.
TEST(FormatIntegerTest, DefaultBinaryRadixWidthFitsAllOnes) {
  for (unsigned radix : {2u, 8u, 16u}) {
    EXPECT_EQ(defaultIntegerWidth(0, radix, false), 0u);
    EXPECT_EQ(defaultIntegerWidth(0, radix, true), 0u);
    for (unsigned b = 1; b <= 700; ++b) {
      // The length is counted without a sign and expected for signed widths too: 8 bits of ones in
      // radix 8 are 377, so the width is 3 in both cases.
      size_t length =
          textbookDigits(APInt::getAllOnes(b), radix, false, false).size();
      ASSERT_EQ(defaultIntegerWidth(b, radix, false), length) << b;
      ASSERT_EQ(defaultIntegerWidth(b, radix, true), length) << b;
    }
  }
}

// bitWidth must be at least 1, since the shift and the bit position are taken modulo it.
APInt randomValue(std::mt19937_64 &random, unsigned bitWidth) {
  std::vector<uint64_t> words((bitWidth + 63) / 64);
  for (uint64_t &word : words)
    word = random();
  // Short runs of zero and one bits reach the carries of the conversion.
  switch (random() % 4) {
  case 0:
    return APInt(bitWidth, llvm::ArrayRef<uint64_t>(words));
  case 1:
    return APInt::getAllOnes(bitWidth).lshr(random() % bitWidth);
  case 2:
    return APInt::getOneBitSet(bitWidth, random() % bitWidth);
  default:
    return APInt::getSignedMinValue(bitWidth) + (random() % 3);
  }
}

TEST(FormatIntegerTest, DigitsMatchTextbookConversion) {
  // A fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 random(13301);
  std::vector<unsigned> widths;
  // Every width up to 260 takes in the 64-bit word boundaries at 64, 128, 192 and 256.
  for (unsigned b = 1; b <= 260; ++b)
    widths.push_back(b);
  for (unsigned b : {511u, 512u, 513u, 1000u, 4096u, 13301u})
    widths.push_back(b);
  for (unsigned b : widths) {
    for (int sample = 0; sample < 4; ++sample) {
      APInt value = randomValue(random, b);
      for (unsigned radix : {2u, 8u, 10u, 16u, 36u}) {
        bool isSigned = random() & 1;
        bool isUpperCase = random() & 1;
        std::string expected =
            textbookDigits(value, radix, isSigned, isUpperCase);
        // A width of 0 turns padding off, which leaves the bare digits to compare.
        ASSERT_EQ(format(value, radix, isSigned, isUpperCase, 0, '0', false),
                  expected)
            << b << " bits, radix " << radix;
        size_t width = defaultIntegerWidth(b, radix, isSigned);
        // Sizes are unsigned, so the comparison guards the subtraction: a signed 8-bit -128 in
        // radix 2 takes 9 characters against a width of 8. The dot is no digit, which keeps
        // padding apart from leading zeros.
        std::string padding(
            width > expected.size() ? width - expected.size() : 0, '.');
        ASSERT_EQ(format(value, radix, isSigned, isUpperCase, std::nullopt, '.',
                         false),
                  padding + expected);
        ASSERT_EQ(format(value, radix, isSigned, isUpperCase, std::nullopt, '.',
                         true),
                  expected + std::string(padding.size(), ' '));
      }
    }
  }
}

} // namespace
