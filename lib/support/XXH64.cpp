//===- XXH64.cpp - The 64-bit xxHash of bytes given in pieces -------------===//

#include "support/XXH64.h"

#include "llvm/ADT/bit.h"
#include "llvm/Support/Endian.h"

#include <algorithm>
#include <cstring>

namespace quorv::tav::runtime::impl {

namespace {

// Four 64-bit lanes absorb the input in 32-byte stripes, and bytes that do not fill a stripe wait
// in `pending`. `update` first tops up a waiting stripe, then hashes whole stripes straight from
// the caller's memory and keeps the rest. `digest` folds the lanes, the total length and the
// waiting bytes into a local value, so it changes no state and may be called between updates.
// Between calls `pendingSize` is `totalSize` modulo 32. The constants and rotations belong to
// XXH64: changing one changes the checksums.
constexpr uint64_t Prime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t Prime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t Prime3 = 0x165667B19E3779F9ULL;
constexpr uint64_t Prime4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t Prime5 = 0x27D4EB2F165667C5ULL;

uint64_t round(uint64_t lane, uint64_t input) {
  return llvm::rotl(lane + input * Prime2, 31) * Prime1;
}

uint64_t mergeRound(uint64_t hash, uint64_t lane) {
  return (hash ^ round(0, lane)) * Prime1 + Prime4;
}

void consumeStripes(uint64_t (&lanes)[4], const unsigned char *bytes,
                    size_t numStripes) {
  // Local copies can stay in registers, where `bytes`, which may alias anything, cannot force a
  // reload of the lanes.
  uint64_t l0 = lanes[0], l1 = lanes[1], l2 = lanes[2], l3 = lanes[3];
  for (size_t i = 0; i < numStripes; ++i, bytes += 32) {
    l0 = round(l0, llvm::support::endian::read64le(bytes));
    l1 = round(l1, llvm::support::endian::read64le(bytes + 8));
    l2 = round(l2, llvm::support::endian::read64le(bytes + 16));
    l3 = round(l3, llvm::support::endian::read64le(bytes + 24));
  }
  lanes[0] = l0;
  lanes[1] = l1;
  lanes[2] = l2;
  lanes[3] = l3;
}

} // namespace

XXH64::XXH64() : lanes{Prime1 + Prime2, Prime2, 0, 0 - Prime1} {}

void XXH64::update(const void *data, size_t size) {
  // No bytes may come with no pointer (a save without host state), which
  // memcpy must not be given.
  if (size == 0)
    return;
  const auto *bytes = static_cast<const unsigned char *>(data);
  totalSize += size;
  if (pendingSize > 0) {
    // With 20 bytes pending and 50 given, 12 complete the stripe, the next 32 are hashed in place
    // and 6 become the new pending bytes.
    size_t taken = std::min(size, sizeof(pending) - pendingSize);
    std::memcpy(pending + pendingSize, bytes, taken);
    pendingSize += taken;
    bytes += taken;
    size -= taken;
    if (pendingSize < sizeof(pending))
      return;
    consumeStripes(lanes, pending, 1);
    pendingSize = 0;
  }
  size_t numStripes = size / 32;
  consumeStripes(lanes, bytes, numStripes);
  bytes += numStripes * 32;
  size -= numStripes * 32;
  std::memcpy(pending, bytes, size);
  pendingSize = size;
}

uint64_t XXH64::digest() const {
  uint64_t hash;
  // Below 32 bytes in total the lanes have absorbed nothing, and the whole input is still in
  // `pending`.
  if (totalSize >= 32) {
    hash = llvm::rotl(lanes[0], 1) + llvm::rotl(lanes[1], 7) +
           llvm::rotl(lanes[2], 12) + llvm::rotl(lanes[3], 18);
    for (uint64_t lane : lanes)
      hash = mergeRound(hash, lane);
  } else {
    hash = Prime5;
  }
  hash += totalSize;
  const unsigned char *bytes = pending;
  size_t left = pendingSize;
  // A tail of 15 bytes is mixed in as one 8-byte word, one 4-byte word and three single bytes.
  for (; left >= 8; left -= 8, bytes += 8)
    hash = llvm::rotl(hash ^ round(0, llvm::support::endian::read64le(bytes)),
                      27) *
               Prime1 +
           Prime4;
  if (left >= 4) {
    hash = llvm::rotl(hash ^ (uint64_t(llvm::support::endian::read32le(bytes)) *
                              Prime1),
                      23) *
               Prime2 +
           Prime3;
    left -= 4;
    bytes += 4;
  }
  for (; left > 0; --left, ++bytes)
    hash = llvm::rotl(hash ^ (*bytes * Prime5), 11) * Prime1;
  hash ^= hash >> 33;
  hash *= Prime2;
  hash ^= hash >> 29;
  hash *= Prime3;
  hash ^= hash >> 32;
  return hash;
}

} // namespace quorv::tav::runtime::impl
