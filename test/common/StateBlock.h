//===- StateBlock.h - A state block outside the library --------*- C++ -*-===//
//
// Tests, fuzzers and benchmarks that drive the runtime's classes directly
// give them a state block of their own: the header, then the model's
// storage, zero-filled and exactly as large as the model asks.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_STATEBLOCK_H
#define QUORV_TAV_TEST_STATEBLOCK_H

#include "TraceModelDescription.h"
#include "quorv/TavRuntime.h"

#include <cstdint>
#include <memory>

namespace quorv::test {

class StateBlock {
public:
  explicit StateBlock(const TavRuntimeModelInfo &info)
      : words(new uint64_t[HeaderWords + (info.numStateBytes + 7) / 8]()) {}
  explicit StateBlock(const TraceModelDescription &model)
      : StateBlock(model.info) {}

  TavState *header() { return reinterpret_cast<TavState *>(words.get()); }
  unsigned char *storage() {
    return reinterpret_cast<unsigned char *>(words.get() + HeaderWords);
  }

private:
  static constexpr size_t HeaderWords = sizeof(TavState) / 8;
  static_assert(sizeof(TavState) % 8 == 0, "the storage follows on a word");

  std::unique_ptr<uint64_t[]> words;
};

} // namespace quorv::test

#endif
