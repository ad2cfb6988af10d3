//===- BinaryDigits.h - Values spelled as binary digits --------*- C++ -*-===//
//
// The digits '0'/'1' of trace values, shared by the trace writers: a table
// of the eight digits of every byte, and two kernels that write whole 64-bit
// words, one from that table and one from AVX2 vectors where the processor
// has them.
//
// The kernels write a value word by word, most significant first. Every
// store has a fixed width and may run past the digits it is meant for; the
// next store, or whatever the caller writes behind the digits, overwrites
// the excess. Callers reserve that slack: `top` and `word` store at most 64
// characters from `out`, however few digits they are asked for.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_BINARYDIGITS_H
#define QUORV_TAV_RUNTIME_BINARYDIGITS_H

#include <cstdint>
#include <cstring>

// QUORV_TAV_NO_AVX2 builds only the table kernel, so that one test build
// covers the path of processors without AVX2.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) &&        \
    !defined(QUORV_TAV_NO_AVX2)
#define QUORV_TAV_AVX2_DIGITS 1
#include <immintrin.h>
#else
#define QUORV_TAV_AVX2_DIGITS 0
#endif

namespace quorv::tav::runtime::impl {

/// The eight characters '0'/'1' of every byte value, most significant first.
struct BitText {
  constexpr BitText() : text{} {
    for (unsigned byte = 0; byte < 256; ++byte)
      for (unsigned bit = 0; bit < 8; ++bit)
        text[byte][bit] = (byte >> (7 - bit)) & 1 ? '1' : '0';
  }
  char text[256][8];
};
inline constexpr BitText bitTextGlobal;

/// Writes the `numBits` binary digits of the value at `bytes` (least
/// significant byte first), most significant digit first; reads
/// ceil(numBits / 8) bytes, writes exactly the digits and returns their end.
inline char *writeBinaryDigits(char *out, const unsigned char *bytes,
                               uint32_t numBits) {
  uint32_t fullBytes = numBits / 8, topBits = numBits % 8;
  if (topBits) {
    std::memcpy(out, bitTextGlobal.text[bytes[fullBytes]] + 8 - topBits,
                topBits);
    out += topBits;
  }
  for (uint32_t i = fullBytes; i-- > 0;) {
    std::memcpy(out, bitTextGlobal.text[bytes[i]], 8);
    out += 8;
  }
  return out;
}

/// Eight digits per table entry; baseline x86-64.
struct TableDigits {
  /// Writes the `count` (1 to 64) top digits of `shifted`, whose first digit
  /// is bit 63, and returns the end of the digits.
  char *top(char *out, uint64_t shifted, uint32_t count) const {
    for (uint32_t done = 0; done < count; done += 8, shifted <<= 8)
      std::memcpy(out + done, bitTextGlobal.text[shifted >> 56], 8);
    return out + count;
  }
  /// Writes the 64 digits of `word` and returns their end.
  char *word(char *out, uint64_t word) const {
    for (int shift = 56; shift >= 0; shift -= 8, out += 8)
      std::memcpy(out, bitTextGlobal.text[(word >> shift) & 0xff], 8);
    return out;
  }
};

#if QUORV_TAV_AVX2_DIGITS
/// 32 digits per vector: every byte spread over eight lanes, each lane
/// keeping its own bit. The constants are members so that they stay in
/// registers across the records of a buffer. Only for processors of which
/// `processorHasAVX2` says so, and only inlined into functions built for
/// AVX2.
struct AVX2Digits {
  __attribute__((target("avx2"))) AVX2Digits()
      : spread(_mm256_setr_epi8(3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2,
                                1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
                                0)),
        select(_mm256_set1_epi64x(0x0102040810204080)),
        zeroDigits(_mm256_set1_epi8('0')) {
    // Hidden from the compiler, which would otherwise build the constants
    // anew for every record.
    asm("" : "+x"(spread), "+x"(select), "+x"(zeroDigits));
  }

  __attribute__((target("avx2"))) __m256i expand(uint32_t bits) const {
    __m256i lanes = _mm256_shuffle_epi8(_mm256_set1_epi32(int(bits)), spread);
    __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(lanes, select), select);
    // A set lane is -1: '0' - -1 is '1'.
    return _mm256_sub_epi8(zeroDigits, set);
  }
  /// As `TableDigits::top`.
  __attribute__((target("avx2"))) char *top(char *out, uint64_t shifted,
                                            uint32_t count) const {
    if (count <= 8) {
      std::memcpy(out, bitTextGlobal.text[shifted >> 56], 8);
      return out + count;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                        expand(uint32_t(shifted >> 32)));
    if (count > 32)
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32),
                          expand(uint32_t(shifted)));
    return out + count;
  }
  /// As `TableDigits::word`.
  __attribute__((target("avx2"))) char *word(char *out, uint64_t word) const {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                        expand(uint32_t(word >> 32)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32),
                        expand(uint32_t(word)));
    return out + 64;
  }

  __m256i spread, select, zeroDigits;
};
#endif

} // namespace quorv::tav::runtime::impl

#endif
