//===- FormatInteger.h - Integers of any width as padded text --*- C++ -*-===//

#ifndef QUORV_SUPPORT_FORMATINTEGER_H
#define QUORV_SUPPORT_FORMATINTEGER_H

#include "llvm/ADT/APInt.h"
#include "llvm/Support/raw_ostream.h"

#include <cstdint>
#include <optional>

namespace quorv {

/// Writes `value` in `radix` to `os`, padded to `minWidth` characters. With
/// no (or a negative) `minWidth` every value of one bit width, radix and
/// signedness is padded to one common width, so printed values line up.
/// Padding goes before the whole text, minus sign included, unless
/// `isLeftAligned`, where spaces follow the digits. A `radix` outside 2 to 36
/// writes nothing.
void formatInteger(llvm::raw_ostream &os, const llvm::APInt &value,
                   unsigned radix, bool isUpperCase, bool isLeftAligned,
                   char paddingChar, std::optional<int32_t> minWidth,
                   bool isSigned);

/// The width that `formatInteger` pads to when it is given none.
unsigned defaultIntegerWidth(unsigned bitWidth, unsigned radix, bool isSigned);

} // namespace quorv

#endif
