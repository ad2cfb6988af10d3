//===- StorageSnapshot.cpp - Traced values read from the storage ----------===//

#include "trace/StorageSnapshot.h"

#include <cstring>

namespace quorv::tav::runtime::impl {

// Works out each traced tap's offset and sizes once, in tap order, so that read() only copies and
// numWords() already gives the room its output needs.
StorageSnapshot::StorageSnapshot(const TavModelTraceInfo &traceInfo,
                                 const TapSelection &selection) {
  taps.reserve(selection.numTracedTaps());
  for (uint64_t index = 0; index < traceInfo.numTraceTaps; ++index) {
    if (!selection.isTraced(index))
      continue;
    uint64_t bits = traceInfo.traceTaps[index].typeBits;
    // Both sizes round up: 65 bits take 9 bytes and 2 words.
    Tap tap{index, traceInfo.traceTaps[index].stateOffset,
            uint32_t((bits + 7) / 8), uint32_t((bits + 63) / 64)};
    taps.push_back(tap);
    words += 1 + tap.valueWords;
  }
}

void StorageSnapshot::read(const TavState *state, uint64_t *out) const {
  // Allocation checked that every tap's bytes lie inside the storage.
  const auto *storage = reinterpret_cast<const unsigned char *>(state + 1);
  for (const Tap &tap : taps) {
    *out++ = tap.index;
    // A zero-width tap is its index word alone; going on would index with 0 - 1, wrapped.
    if (tap.valueWords == 0)
      continue;
    // The copy may fill the last word only in part: with 9 bytes in 2 words, 7 bytes would keep
    // stale data from the buffer's previous use.
    out[tap.valueWords - 1] = 0;
    std::memcpy(out, storage + tap.stateOffset, tap.valueBytes);
    out += tap.valueWords;
  }
}

} // namespace quorv::tav::runtime::impl
