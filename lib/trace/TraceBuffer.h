//===- TraceBuffer.h - One trace buffer and its step markers ---*- C++ -*-===//
//
// The model writes records into `data`: a tap index word followed by the
// signal's ceil(typeBits / 64) value words, least significant first. Step
// markers tie the records to the model's evaluation steps.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_TRACEBUFFER_H
#define QUORV_TAV_RUNTIME_TRACEBUFFER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorv::tav::runtime::impl {

/// Guard word behind the last data word of every buffer.
constexpr uint64_t TRACE_BUFFER_SENTINEL = 0xabcd1234efba8765ULL;

/// A run of steps taken at one fill of the buffer.
struct TraceStepMarker {
  /// The fill, in words, when the steps were taken.
  uint32_t offset;
  /// The simulation time read at the last of those steps.
  uint64_t time;
  /// How many consecutive steps were taken at this fill (at least 1).
  uint32_t numSteps;
};

/// What the records of a buffer stand for.
enum class TraceSection : uint8_t {
  /// The value changes, as the model wrote them.
  Changes,
  /// The value of every traced signal at step `firstStep`, time `firstTime`,
  /// read from the model storage: where a trace begins after steps it did
  /// not record, at the opening of its window.
  Values,
  /// The same values, where the host turns the dump back on.
  DumpOn,
  /// No records: every traced signal turns unknown at `firstTime`, where the
  /// host turns the dump off.
  DumpOff,
};

/// Whether a buffer ends the current piece of a trace written in pieces
/// (see TracePieces): the trace goes on in a new file from `firstTime` on.
enum class PieceCut : uint8_t {
  /// The buffer belongs to the current piece.
  None,
  /// The new piece begins with this buffer's section.
  Section,
  /// The new piece holds the header alone, its window not open yet; the
  /// buffer's section is not written.
  HeaderOnly,
};

class TraceBuffer {
public:
  /// `capacity` + 1 zero words, the last one set to the sentinel.
  explicit TraceBuffer(uint32_t capacity);
  TraceBuffer(TraceBuffer &&other) noexcept = default;
  TraceBuffer &operator=(TraceBuffer &&other) noexcept = default;
  TraceBuffer(const TraceBuffer &) = delete;
  TraceBuffer &operator=(const TraceBuffer &) = delete;

  /// Empties the buffer for reuse; keeps the data words and marker storage.
  void reset();

  bool sentinelIntact() const {
    return data[capacity] == TRACE_BUFFER_SENTINEL;
  }

  /// The words that readers take the records from: `data`, or the words a
  /// trace recorder lends the buffer to show records it keeps elsewhere.
  const uint64_t *records() const {
    return lentRecords ? lentRecords : data.get();
  }

  uint32_t capacity;
  /// Words holding records; set when the buffer is handed over.
  uint32_t size = 0;
  /// Step count of the records before the first marker.
  int64_t firstStep = -1;
  /// Simulation time of the records before the first marker.
  uint64_t firstTime = 0;
  /// Steps taken while the buffer was filled, in increasing offset order;
  /// none in a buffer of another section than Changes.
  std::vector<TraceStepMarker> stepMarkers;
  TraceSection section = TraceSection::Changes;
  /// Only on the snapshot buffer, which carries every cut of a trace in
  /// pieces; with the path the host named for the new piece, or none for
  /// the next numbered one.
  PieceCut pieceCut = PieceCut::None;
  std::optional<std::string> piecePath;
  std::unique_ptr<uint64_t[]> data;
  /// Words owned elsewhere that stand in for `data` as the records; null
  /// in every buffer but the views of a TraceRecorder.
  const uint64_t *lentRecords = nullptr;
};

} // namespace quorv::tav::runtime::impl

#endif
