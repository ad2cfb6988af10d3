//===- XXH64Test.cpp - The hash of bytes given in pieces ------------------===//

#include "support/XXH64.h"

#include "llvm/Support/xxhash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using quorv::tav::runtime::impl::XXH64;

namespace {

// LLVM's one-shot XXH64 is the reference: every length around the 32-byte
// stripe and the 8- and 4-byte tails, cut into two and three pieces at every
// place, hashes the same.
TEST(XXH64, PiecesHashAsTheirConcatenation) {
  std::vector<uint8_t> bytes(131);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = uint8_t(i * 167 + 13);
  for (size_t size = 0; size <= bytes.size(); ++size) {
    uint64_t expected =
        llvm::xxHash64(llvm::ArrayRef<uint8_t>(bytes.data(), size));
    XXH64 whole;
    whole.update(bytes.data(), size);
    ASSERT_EQ(whole.digest(), expected) << size;
    for (size_t cut = 0; cut <= size; ++cut) {
      XXH64 two;
      two.update(bytes.data(), cut);
      two.update(bytes.data() + cut, size - cut);
      ASSERT_EQ(two.digest(), expected) << size << " cut at " << cut;
      size_t second = cut + (size - cut) / 3;
      XXH64 three;
      three.update(bytes.data(), cut);
      three.update(bytes.data() + cut, second - cut);
      three.update(bytes.data() + second, size - second);
      ASSERT_EQ(three.digest(), expected)
          << size << " cuts " << cut << "," << second;
    }
  }
}

} // namespace
