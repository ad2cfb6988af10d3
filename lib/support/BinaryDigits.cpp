//===- BinaryDigits.cpp - Values spelled as binary digits -----------------===//

#include "support/BinaryDigits.h"

#if QUORV_TAV_AVX2_DIGITS
#include <cpuid.h>

namespace quorv::tav::runtime::impl {

// Asks the processor itself: the compiler's own CPU test would bring a
// static constructor into the library.
static bool askProcessorForAVX2() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE) ||
      !(ecx & bit_AVX))
    return false;
  // The operating system must save the vector registers (XCR0 bits 1, 2).
  unsigned xcr0Low, xcr0High;
  __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  if ((xcr0Low & 6) != 6)
    return false;
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_AVX2);
}

bool processorHasAVX2() {
  static const bool hasAVX2 = askProcessorForAVX2();
  return hasAVX2;
}

} // namespace quorv::tav::runtime::impl
#endif
