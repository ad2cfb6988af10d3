//===- FormatInteger.cpp - Integers of any width as padded text -----------===//

#include "support/FormatInteger.h"

#include "llvm/ADT/SmallString.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorv {

unsigned defaultIntegerWidth(unsigned bitWidth, unsigned radix, bool isSigned) {
  switch (radix) {
  case 2:
    return bitWidth;
  case 8:
    return (bitWidth + 2) / 3;
  case 16:
    return (bitWidth + 3) / 4;
  default:
    break;
  }
  unsigned sign = isSigned ? 1 : 0;
  if (bitWidth == 0)
    return 1;
  if (bitWidth == 1)
    return sign + 1;
  // 0.30103 is slightly above log10(2), so the width never falls short.
  return static_cast<unsigned>(std::ceil((bitWidth - sign) * 0.30103)) + sign;
}

namespace {

// Digits of `magnitude`, written backwards from `end`; returns the first.
// One function per common radix, so that the division is by a constant.
template <unsigned Radix>
char *digitsBackwards(uint64_t magnitude, char *end, const char *digitChars) {
  do {
    *--end = digitChars[magnitude % Radix];
    magnitude /= Radix;
  } while (magnitude != 0);
  return end;
}

char *digitsBackwards(uint64_t magnitude, char *end, const char *digitChars,
                      unsigned radix) {
  switch (radix) {
  case 2:
    return digitsBackwards<2>(magnitude, end, digitChars);
  case 8:
    return digitsBackwards<8>(magnitude, end, digitChars);
  case 10:
    return digitsBackwards<10>(magnitude, end, digitChars);
  case 16:
    return digitsBackwards<16>(magnitude, end, digitChars);
  default:
    break;
  }
  do {
    *--end = digitChars[magnitude % radix];
    magnitude /= radix;
  } while (magnitude != 0);
  return end;
}

void writePadding(llvm::raw_ostream &os, char paddingChar, size_t count) {
  char chunk[32];
  std::memset(chunk, paddingChar, std::min(count, sizeof(chunk)));
  for (; count > sizeof(chunk); count -= sizeof(chunk))
    os.write(chunk, sizeof(chunk));
  os.write(chunk, count);
}

} // namespace

void formatInteger(llvm::raw_ostream &os, const llvm::APInt &value,
                   unsigned radix, bool isUpperCase, bool isLeftAligned,
                   char paddingChar, std::optional<int32_t> minWidth,
                   bool isSigned) {
  // Digits exist for these bases only; any other radix comes from a broken
  // description and prints nothing rather than dividing by 0 or 1.
  if (radix < 2 || radix > 36)
    return;
  // Values of one word, the common case, are converted here with constant
  // divisors; wider ones by APInt, whose single-word path divides by a
  // variable radix.
  llvm::SmallString<32> wide;
  char narrow[1 + 64];
  const char *digits;
  size_t numDigits;
  unsigned bitWidth = value.getBitWidth();
  if (bitWidth <= 64) {
    uint64_t magnitude = value.getZExtValue();
    bool negative = isSigned && bitWidth != 0 && value.isNegative();
    if (negative)
      magnitude = 0 - static_cast<uint64_t>(value.getSExtValue());
    char *end = narrow + sizeof(narrow);
    char *first =
        digitsBackwards(magnitude, end,
                        isUpperCase ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                    : "0123456789abcdefghijklmnopqrstuvwxyz",
                        radix);
    if (negative)
      *--first = '-';
    digits = first;
    numDigits = size_t(end - first);
  } else {
    value.toString(wide, radix, isSigned, /*formatAsCLiteral=*/false,
                   isUpperCase, /*InsertSeparators=*/false);
    digits = wide.data();
    numDigits = wide.size();
  }
  size_t width = minWidth && *minWidth >= 0
                     ? static_cast<size_t>(*minWidth)
                     : defaultIntegerWidth(bitWidth, radix, isSigned);
  size_t padding = numDigits < width ? width - numDigits : 0;
  if (isLeftAligned) {
    os.write(digits, numDigits);
    writePadding(os, ' ', padding);
  } else {
    writePadding(os, paddingChar, padding);
    os.write(digits, numDigits);
  }
}

} // namespace quorv
