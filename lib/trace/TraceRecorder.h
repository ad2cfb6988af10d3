//===- TraceRecorder.h - The last stretch of a run kept ---------*- C++ -*-===//
//
// A trace that keeps only the end of its run (traceKeep) writes nothing but
// its header while the run goes on: its worker copies the records of every
// buffer handed over into memory instead of encoding them, and the file is
// written whole, from those copies, when the run ends, fails or the host
// flushes.
//
// The copies are kept oldest first, in the buffers they came in. A buffer is
// let go, oldest first, once the one after it starts at least the duration
// before the latest time, or when the copies would take more than their
// memory; its records are then applied to a table of every traced signal's
// value at the start of the oldest buffer kept. So a file written at time E
// begins at T0, the start of the oldest buffer kept: the values of the table
// there, then the kept records up to E. T0 is at or before E minus the
// duration (or is the start of the recording), and no more than one buffer
// before that; from T0 on the file's waveform is the full trace's. Where the
// host's switch was off from before E minus the duration until after it,
// the file begins at E minus the duration, with the dump off.
//
// A recording begins with the values of every traced signal read from the
// storage (a buffer of the Values section, handed over where the trace
// starts to record, as at a window's opening), so the table has them once the
// first buffer is let go.
//
// The worker alone uses a recorder while it runs; before it starts and after
// it has ended, the thread that ends the trace (or a fatal error's, which
// does not join it).
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TRACE_TRACERECORDER_H
#define QUORV_TAV_TRACE_TRACERECORDER_H

#include "quorv/TavRuntime.h"
#include "trace/TapSelection.h"
#include "trace/TraceBuffer.h"
#include "trace/TraceRecords.h"

#include "llvm/ADT/STLFunctionalExtras.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorv::tav::runtime::impl {

class TraceRecorder {
public:
  /// Keeps the records of the taps `selection` traces, which must outlive
  /// the recorder: at least the last `duration` fs of the run, within
  /// `memoryLimit` bytes of copies.
  TraceRecorder(const TavModelTraceInfo &traceInfo,
                const TapSelection &selection, uint64_t duration,
                uint64_t memoryLimit);
  ~TraceRecorder();
  TraceRecorder(const TraceRecorder &) = delete;

  /// The least `memoryLimit` that holds the copy of any one buffer of a
  /// model whose buffers take `capacity` words: its records and a step
  /// marker at every fill. Below it, a full buffer is never kept and the
  /// file shows no time at all.
  static uint64_t leastMemory(uint64_t capacity) {
    return sizeof(uint64_t) * (ChunkWords + capacity + 2 * (capacity + 1));
  }
  TraceRecorder &operator=(const TraceRecorder &) = delete;

  /// Keeps a copy of what `buffer`, handed over and of any section, holds
  /// of the traced taps, and lets go of the buffers the latest time or the
  /// memory no longer leaves room for. A buffer is kept as it was handed
  /// over when every tap is traced, the writer checking it as it encodes
  /// it; otherwise a record that the model could not have written ends the
  /// copy there. What the model could not have written is told to
  /// `onMalformed`, here and wherever a buffer is let go. Allocates only
  /// while the copies grow towards their memory.
  void keep(const TraceBuffer &buffer, MalformedBufferCallback onMalformed);

  /// What a file written up to a time holds.
  struct Stretch {
    /// T0: the time of the file's first step.
    uint64_t from;
    /// The end of the file less `from`: the length of run it shows.
    uint64_t length;
    /// Copies were let go for want of memory, and the file shows less than
    /// the duration asked for.
    bool shortOfMemory;
  };
  /// Lets go of what a file ending at `end` does not need, and tells what
  /// it shows.
  Stretch prepare(uint64_t end, MalformedBufferCallback onMalformed);
  /// Calls `encode` with the buffers of the file that `prepare` told of, in
  /// order: the values at T0 (none when nothing was recorded), then every
  /// buffer kept. Each is lent for its call only, its records the
  /// recorder's. Allocates nothing once every marker list has grown to the
  /// longest.
  void replay(llvm::function_ref<void(TraceBuffer &)> encode);

  /// The time of the latest step recorded: where a file ends that is
  /// written without the run's own time (at a fatal error).
  uint64_t latestTime() const { return latest; }
  /// Where a file written now would begin at the latest: T0 of the copies
  /// kept so far, which later writes only move on.
  uint64_t keptFrom() const;
  uint64_t duration() const { return keptDuration; }

private:
  /// One traced tap: where its value words lie in the table.
  struct Tap {
    uint32_t numBits;
    uint32_t valueWords;
    size_t tableAt;
  };
  /// How one kept buffer begins in the ring: this header, the records, then
  /// the markers, two words each.
  struct Chunk {
    uint32_t recordWords;
    uint32_t numMarkers;
    TraceSection section;
    int64_t firstStep;
    uint64_t firstTime;
    int64_t lastStep;
    uint64_t lastTime;
  };
  struct PackedMarker {
    uint32_t offset;
    uint32_t numSteps;
    uint64_t time;
  };
  static constexpr size_t ChunkWords = (sizeof(Chunk) + 7) / 8;
  static_assert(sizeof(PackedMarker) == 16, "a marker takes two words");

  Chunk chunkAt(size_t at) const;
  static size_t chunkLength(const Chunk &chunk) {
    return ChunkWords + chunk.recordWords + 2 * size_t(chunk.numMarkers);
  }
  /// Where the chunk after the one at `at` begins; `tail` after the newest.
  size_t after(size_t at, const Chunk &chunk) const;
  /// Room for `words` contiguous words at the ring's tail, grown or made by
  /// letting go of the oldest; null when they exceed the memory.
  uint64_t *reserve(size_t words, MalformedBufferCallback onMalformed);
  void commit(size_t words);
  void grow(size_t words);
  void letGoOldest(MalformedBufferCallback onMalformed);
  /// The table takes the values of the records of `buffer`, as a writer's
  /// walk reads them: of the selected taps only when `selected`.
  void apply(const TraceBuffer &buffer, bool selected,
             MalformedBufferCallback onMalformed);
  /// The buffer too large to be kept at all goes straight to the table.
  void applyUnkept(const TraceBuffer &buffer,
                   MalformedBufferCallback onMalformed);
  void letGoUpTo(uint64_t end, MalformedBufferCallback onMalformed);
  /// Makes `view` show the chunk at `at`.
  void lend(size_t at, const Chunk &chunk);

  const uint64_t keptDuration;
  const size_t maxWords;
  const TapSelection &selection;
  std::vector<Tap> taps;

  // The ring of kept chunks: live from `head` to `wrapEnd` and then from 0
  // to `tail` when `wrapped`, from `head` to `tail` otherwise.
  uint64_t *ring = nullptr;
  size_t capacity = 0;
  size_t head = 0;
  size_t tail = 0;
  size_t wrapEnd = 0;
  bool wrapped = false;
  size_t count = 0;

  // Every traced signal's value as records, one a traced tap in tap order,
  // at the step and time after the last buffer let go; `tableOff` when that
  // buffer turned the dump off.
  std::vector<uint64_t> table;
  bool tableHasValues = false;
  bool tableOff = false;
  int64_t tableStep = 0;
  uint64_t tableTime = 0;
  bool letGoAny = false;
  uint64_t latest = 0;
  // Set by `prepare` when the file begins inside a stretch that the switch
  // turned off before it: the time it begins, with the dump off.
  std::optional<uint64_t> offFrom;

  // The markers of the buffer being copied, and the buffer that shows each
  // kept one to the writer.
  std::vector<PackedMarker> markers;
  TraceBuffer view;
};

} // namespace quorv::tav::runtime::impl

#endif
