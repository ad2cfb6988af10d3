//===- VCDSignalTable.h - Identifier codes of traced signals ---*- C++ -*-===//

#ifndef QUORV_TAV_RUNTIME_VCDSIGNALTABLE_H
#define QUORV_TAV_RUNTIME_VCDSIGNALTABLE_H

#include "llvm/ADT/StringRef.h"

#include <cstdint>

namespace quorv::tav::runtime::impl {

/// The VCD identifier code of a tap index: base 94, least significant digit
/// first, digit d as the character d + 33. Stored inline and zero-terminated.
struct VCDSignalId {
  explicit VCDSignalId(uint64_t index);

  llvm::StringRef str() const { return llvm::StringRef(characters, length); }

  /// 1 to 10.
  uint32_t length;
  char characters[16];
};

/// One traced signal of the VCD writer; entry i describes tap i.
struct VCDSignalTableEntry {
  VCDSignalTableEntry(uint64_t index, uint64_t stateOffset, uint32_t numBits)
      : id(index), stateOffset(stateOffset), numBits(numBits),
        recordWords(1 + (numBits + uint64_t(63)) / 64) {}

  VCDSignalId id;
  /// Byte offset of the value in the model storage.
  uint64_t stateOffset;
  /// Width in bits.
  uint32_t numBits;
  /// Words of its trace record: the tap's index and the value.
  uint32_t recordWords;
};

} // namespace quorv::tav::runtime::impl

#endif
