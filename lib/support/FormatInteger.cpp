//===- FormatInteger.cpp - Integers of any width as padded text -----------===//

#include "FormatInteger.h"

#include "llvm/ADT/SmallString.h"

#include <cmath>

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

void formatInteger(llvm::raw_ostream &os, const llvm::APInt &value,
                   unsigned radix, bool isUpperCase, bool isLeftAligned,
                   char paddingChar, std::optional<int32_t> minWidth,
                   bool isSigned) {
  // Digits exist for these bases only; any other radix comes from a broken
  // description and prints nothing rather than dividing by 0 or 1.
  if (radix < 2 || radix > 36)
    return;
  llvm::SmallString<32> digits;
  value.toString(digits, radix, isSigned, /*formatAsCLiteral=*/false,
                 isUpperCase, /*InsertSeparators=*/false);
  size_t width =
      minWidth && *minWidth >= 0
          ? static_cast<size_t>(*minWidth)
          : defaultIntegerWidth(value.getBitWidth(), radix, isSigned);
  llvm::SmallString<32> padding;
  if (digits.size() < width)
    padding.assign(width - digits.size(), isLeftAligned ? ' ' : paddingChar);
  if (isLeftAligned) {
    os.write(digits.data(), digits.size());
    os.write(padding.data(), padding.size());
  } else {
    os.write(padding.data(), padding.size());
    os.write(digits.data(), digits.size());
  }
}

} // namespace quorv
