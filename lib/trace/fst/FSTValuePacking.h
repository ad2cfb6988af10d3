//===- FSTValuePacking.h - One FST value change, packed ---------*- C++ -*-===//
//
// The byte-level steps of the writer library's block flush (fstapi.c,
// fstWriterFlushContextPrivate): reading a value change as the library
// stores it in a block, and packing it into a signal's section, built from
// the end towards the front as the library builds it. Inline, since the
// packer's inner loop calls them for every change of a block.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_FSTVALUEPACKING_H
#define QUORV_TAV_RUNTIME_FSTVALUEPACKING_H

#include <cstdint>
#include <cstring>

namespace quorv::tav::runtime::impl::fst {

/// A 32-bit word in the host's byte order, at any address.
inline uint32_t loadWord(const unsigned char *bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, sizeof(word));
  return word;
}

/// The library's varint: seven bits per byte, low group first. Sets
/// `length` to the bytes it takes.
inline uint32_t readVarint(const unsigned char *bytes, uint32_t &length) {
  uint32_t value = 0;
  uint32_t shift = 0;
  length = 0;
  unsigned char byte;
  do {
    byte = bytes[length++];
    value |= uint32_t(byte & 0x7f) << shift;
    shift += 7;
  } while ((byte & 0x80) && shift < 32);
  return value;
}

/// The bytes the varint at `bytes` takes.
inline uint32_t varintLength(const unsigned char *bytes) {
  uint32_t length = 1;
  while (bytes[length - 1] & 0x80)
    ++length;
  return length;
}

/// Writes `value` as a varint ending just before `end`; returns its start.
inline unsigned char *varintBefore(unsigned char *end, uint32_t value) {
  uint32_t count = 1;
  for (uint32_t rest = value >> 7; rest; rest >>= 7)
    ++count;
  unsigned char *start = end - count;
  for (uint32_t i = 0; i + 1 < count; ++i, value >>= 7)
    start[i] = static_cast<unsigned char>(value) | 0x80;
  start[count - 1] = static_cast<unsigned char>(value);
  return start;
}

/// The code of a one-bit change, as the library packs it.
inline uint32_t oneBitCode(unsigned char value, uint32_t timeDelta) {
  // FST_RCV_X .. FST_RCV_D of fstapi.c, in the order of the library's switch.
  switch (value) {
  case '0':
  case '1':
    return ((value & 1) << 1) | (timeDelta << 2);
  case 'x':
  case 'X':
    return 1 | (0 << 1) | (timeDelta << 4);
  case 'z':
  case 'Z':
    return 1 | (1 << 1) | (timeDelta << 4);
  case 'h':
  case 'H':
    return 1 | (2 << 1) | (timeDelta << 4);
  case 'u':
  case 'U':
    return 1 | (3 << 1) | (timeDelta << 4);
  case 'w':
  case 'W':
    return 1 | (4 << 1) | (timeDelta << 4);
  case 'l':
  case 'L':
    return 1 | (5 << 1) | (timeDelta << 4);
  default:
    return 1 | (6 << 1) | (timeDelta << 4);
  }
}

/// True when all `width` bytes are '0' or '1'.
inline bool isBinary(const unsigned char *text, uint32_t width) {
  uint32_t i = 0;
  for (; i + 8 <= width; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, sizeof(word));
    if ((word & ~0x0101010101010101ULL) != 0x3030303030303030ULL)
      return false;
  }
  for (; i < width; ++i)
    if ((text[i] & ~1) != '0')
      return false;
  return true;
}

/// Packs the digits of `text`, eight to a byte, the first digit in the
/// top bit; writes ceil(width / 8) bytes ending before `end`.
inline unsigned char *packedDigitsBefore(unsigned char *end,
                                         const unsigned char *text,
                                         uint32_t width) {
  uint32_t bytes = (width + 7) / 8;
  unsigned char *start = end - bytes;
  uint32_t whole = width / 8;
  for (uint32_t i = 0; i < whole; ++i) {
    uint64_t word;
    std::memcpy(&word, text + 8 * i, sizeof(word));
    // Bit 0 of byte j lands in bit 63 - j; no two products overlap.
    start[i] = static_cast<unsigned char>(
        ((word & 0x0101010101010101ULL) * 0x8040201008040201ULL) >> 56);
  }
  if (whole != bytes) {
    unsigned char last = 0;
    for (uint32_t j = 0; j < width % 8; ++j)
      last |= static_cast<unsigned char>((text[8 * whole + j] & 1) << (7 - j));
    start[whole] = last;
  }
  return start;
}

} // namespace quorv::tav::runtime::impl::fst

#endif
