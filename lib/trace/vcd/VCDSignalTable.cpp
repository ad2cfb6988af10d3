//===- VCDSignalTable.cpp - Identifier codes of traced signals ------------===//

#include "trace/vcd/VCDSignalTable.h"

namespace quorv::tav::runtime::impl {

VCDSignalId::VCDSignalId(uint64_t index) : length(0), characters{} {
  for (;;) {
    characters[length++] = static_cast<char>(index % 94 + 33);
    if (index <= 93)
      return;
    index /= 94;
  }
}

} // namespace quorv::tav::runtime::impl
