//===- StorageSnapshot.h - Traced values read from the storage -*- C++ -*-===//
//
// Where a trace begins without the records that led there (a window that
// opens, a dump turned back on), it needs the value of every traced signal
// as the model storage holds it at that step. The worker never reads the
// storage, which the model changes meanwhile, so the simulation thread
// copies the values into trace records, which a writer encodes as it
// encodes the model's own.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TRACE_STORAGESNAPSHOT_H
#define QUORV_TAV_TRACE_STORAGESNAPSHOT_H

#include "quorv/TavRuntime.h"
#include "trace/TapSelection.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorv::tav::runtime::impl {

class StorageSnapshot {
public:
  /// The snapshot of the taps that `selection` traces.
  StorageSnapshot(const TavModelTraceInfo &traceInfo,
                  const TapSelection &selection);

  /// Words of the records of one snapshot: one record per traced tap.
  size_t numWords() const { return words; }

  /// Writes `numWords()` words at `out`: one record per traced tap, in tap
  /// order, its value copied from the storage of `state` as the initial
  /// values are read, ceil(typeBits / 8) bytes, the rest of the last value
  /// word 0. Allocates nothing.
  void read(const TavState *state, uint64_t *out) const;

private:
  struct Tap {
    uint64_t index;
    uint64_t stateOffset;
    uint32_t valueBytes;
    uint32_t valueWords;
  };
  std::vector<Tap> taps;
  size_t words = 0;
};

} // namespace quorv::tav::runtime::impl

#endif
