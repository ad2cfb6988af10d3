//===- FSTValuePackingTest.cpp - Packing against the writer library -------===//
//
// The byte-level steps of our block flush give what the writer library's
// own helpers give for the same values: varints as it writes and reads
// them, and one-bit codes as its reader decodes them. Packed digits are
// checked against the bit order the library's reader unpacks.
//
//===----------------------------------------------------------------------===//

#include "trace/fst/FSTValuePacking.h"

#include "gtest/gtest.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
unsigned char *quorvTestLibraryVarintBefore(unsigned char *end, uint32_t value);
uint32_t quorvTestLibraryReadVarint(unsigned char *bytes, int *length);
uint32_t quorvTestLibraryVarintLength(unsigned char *bytes);
const char *quorvTestLibraryOneBitLetters(void);
}

namespace fst = quorv::tav::runtime::impl::fst;

namespace {

// Each length's bounds, and values whose groups are all ones or all zeros.
const uint32_t varintValues[] = {0,         1,          0x7f,       0x80,
                                 0x3fff,    0x4000,     0x1fffff,   0x200000,
                                 0xfffffff, 0x10000000, 0x12345678, UINT32_MAX};

TEST(FSTValuePacking, VarintsAreTheLibrarys) {
  for (uint32_t value : varintValues) {
    SCOPED_TRACE(value);
    unsigned char ours[8] = {}, theirs[8] = {};
    unsigned char *ourStart = fst::varintBefore(ours + 8, value);
    unsigned char *theirStart = quorvTestLibraryVarintBefore(theirs + 8, value);
    ASSERT_EQ(ourStart - ours, theirStart - theirs);
    EXPECT_EQ(std::vector<unsigned char>(ourStart, ours + 8),
              std::vector<unsigned char>(theirStart, theirs + 8));

    uint32_t length;
    int theirLength;
    EXPECT_EQ(fst::readVarint(theirStart, length),
              quorvTestLibraryReadVarint(theirStart, &theirLength));
    EXPECT_EQ(length, uint32_t(theirLength));
    EXPECT_EQ(fst::varintLength(theirStart),
              quorvTestLibraryVarintLength(theirStart));
  }
}

/// A one-bit code as the library's reader reads it back: the value's
/// letter and the time delta.
std::pair<char, uint32_t> readOneBit(uint32_t code) {
  if (!(code & 1))
    return {char('0' | ((code >> 1) & 1)), code >> 2};
  return {quorvTestLibraryOneBitLetters()[(code >> 1) & 7], code >> 4};
}

TEST(FSTValuePacking, OneBitCodesReadBackAsTheLibraryReadsThem) {
  struct Case {
    char value;
    char read;
  };
  // Lower case and upper case alike; anything else is the library's '-'.
  const Case cases[] = {{'0', '0'}, {'1', '1'}, {'x', 'x'}, {'X', 'x'},
                        {'z', 'z'}, {'Z', 'z'}, {'h', 'h'}, {'H', 'h'},
                        {'u', 'u'}, {'U', 'u'}, {'w', 'w'}, {'W', 'w'},
                        {'l', 'l'}, {'L', 'l'}, {'-', '-'}, {'?', '-'}};
  for (const Case &c : cases)
    for (uint32_t delta : {0u, 1u, 1000u, (1u << 28) - 1}) {
      SCOPED_TRACE(std::string(1, c.value) + " " + std::to_string(delta));
      EXPECT_EQ(readOneBit(fst::oneBitCode(c.value, delta)),
                std::make_pair(c.read, delta));
    }
}

TEST(FSTValuePacking, DigitsPackEightToAByteFirstDigitHighest) {
  struct Case {
    std::string digits;
    std::vector<unsigned char> packed;
  };
  const Case cases[] = {
      {"1", {0x80}},
      {"0000001", {0x02}},
      {"10110011", {0xb3}},
      {"101100111", {0xb3, 0x80}},
      {"0101010111110000101", {0x55, 0xf0, 0xa0}},
      {std::string(64, '1') + "01",
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x40}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.digits);
    std::vector<unsigned char> out(16, 0xee);
    const auto *text = reinterpret_cast<const unsigned char *>(c.digits.data());
    EXPECT_TRUE(fst::isBinary(text, uint32_t(c.digits.size())));
    unsigned char *start = fst::packedDigitsBefore(out.data() + 16, text,
                                                   uint32_t(c.digits.size()));
    EXPECT_EQ(std::vector<unsigned char>(start, out.data() + 16), c.packed);
    // Nothing before the packed bytes is touched.
    EXPECT_EQ(std::vector<unsigned char>(out.data(), start),
              std::vector<unsigned char>(start - out.data(), 0xee));
  }
}

TEST(FSTValuePacking, AnyOtherLetterIsNotBinary) {
  for (std::string text :
       {std::string("x"), std::string("0000000z"), std::string("000000001x"),
        std::string(31, '1') + "-"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(
        fst::isBinary(reinterpret_cast<const unsigned char *>(text.data()),
                      uint32_t(text.size())));
  }
}

} // namespace
