//===- XXH64.h - The 64-bit xxHash of bytes given in pieces ----*- C++ -*-===//
//
// XXH64 with seed 0, the checksum of files whose parts lie in several places
// in memory: the pieces are hashed where they are, with no copy into one
// buffer, and the result equals the one-shot hash of their concatenation.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_SUPPORT_XXH64_H
#define QUORV_TAV_SUPPORT_XXH64_H

#include <cstddef>
#include <cstdint>

namespace quorv::tav::runtime::impl {

class XXH64 {
public:
  XXH64();

  void update(const void *data, size_t size);
  /// The hash of everything given so far; more may be given after it.
  uint64_t digest() const;

private:
  uint64_t lanes[4];
  uint64_t totalSize = 0;
  // The start of a 32-byte stripe that the pieces so far have not filled.
  unsigned char pending[32];
  size_t pendingSize = 0;
};

} // namespace quorv::tav::runtime::impl

#endif
