//===- ProcessorFeatures.cpp - Vector code this processor runs ------------===//

#include "support/ProcessorFeatures.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define QUORV_TAV_ASKS_CPUID 1
#else
#define QUORV_TAV_ASKS_CPUID 0
#endif

namespace quorv::tav::runtime::impl {

#if QUORV_TAV_ASKS_CPUID
/// Whether the operating system saves every register state of `xcr0Bits`
/// (XCR0: 1 and 2 the vector registers, 5 to 7 the mask and the upper
/// vector registers), and the processor has AVX.
static bool savesRegisters(unsigned xcr0Bits) {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE) ||
      !(ecx & bit_AVX))
    return false;
  unsigned xcr0Low, xcr0High;
  __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  return (xcr0Low & xcr0Bits) == xcr0Bits;
}

/// Whether leaf 7 of the processor's identification has `ebxBit` set.
static bool hasLeaf7Feature(unsigned ebxBit) {
  unsigned eax, ebx, ecx, edx;
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & ebxBit);
}
#endif

bool processorHasAVX2() {
#if QUORV_TAV_ASKS_CPUID
  static const bool hasAVX2 = savesRegisters(0x6) && hasLeaf7Feature(bit_AVX2);
  return hasAVX2;
#else
  return false;
#endif
}

bool processorHasAVX512F() {
#if QUORV_TAV_ASKS_CPUID
  static const bool hasAVX512F =
      savesRegisters(0xe6) && hasLeaf7Feature(bit_AVX512F);
  return hasAVX512F;
#else
  return false;
#endif
}

} // namespace quorv::tav::runtime::impl
