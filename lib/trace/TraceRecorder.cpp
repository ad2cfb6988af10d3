//===- TraceRecorder.cpp - The last stretch of a run, kept in memory ------===//

#include "trace/TraceRecorder.h"
#include "support/Messages.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace quorv::tav::runtime::impl {

namespace {

/// The ring's first size, and the least it grows by: small enough for a
/// short recording, large enough that growing is rare.
constexpr size_t MinRingWords = size_t(1) << 12;

/// Copies a value of `words` words: most are one or two, for which a call
/// of memcpy would cost more than the copy.
inline void copyValue(uint64_t *to, const uint64_t *from, uint32_t words) {
  if (words == 1) {
    to[0] = from[0];
  } else if (words == 2) {
    to[0] = from[0];
    to[1] = from[1];
  } else {
    std::memcpy(to, from, sizeof(uint64_t) * words);
  }
}

} // namespace

TraceRecorder::TraceRecorder(const TavModelTraceInfo &traceInfo,
                             const TapSelection &selection, uint64_t duration,
                             uint64_t memoryLimit)
    : keptDuration(duration),
      maxWords(size_t(std::min<uint64_t>(memoryLimit / sizeof(uint64_t),
                                         std::numeric_limits<size_t>::max() /
                                             (2 * sizeof(uint64_t))))),
      selection(selection), view(0) {
  taps.reserve(traceInfo.numTraceTaps);
  for (uint64_t index = 0; index < traceInfo.numTraceTaps; ++index) {
    uint32_t bits = traceInfo.traceTaps[index].typeBits;
    Tap tap{bits, uint32_t((uint64_t(bits) + 63) / 64), 0};
    if (selection.isTraced(index)) {
      // The layout of the storage's values as a snapshot reads them.
      table.push_back(index);
      tap.tableAt = table.size();
      table.resize(table.size() + tap.valueWords, 0);
    }
    taps.push_back(tap);
  }
}

TraceRecorder::~TraceRecorder() { std::free(ring); }

TraceRecorder::Chunk TraceRecorder::chunkAt(size_t at) const {
  Chunk chunk;
  std::memcpy(&chunk, ring + at, sizeof(chunk));
  return chunk;
}

size_t TraceRecorder::after(size_t at, const Chunk &chunk) const {
  size_t next = at + chunkLength(chunk);
  return wrapped && next == wrapEnd ? 0 : next;
}

void TraceRecorder::keep(const TraceBuffer &buffer,
                         MalformedBufferCallback onMalformed) {
  uint64_t *out = reserve(
      ChunkWords + buffer.size + 2 * buffer.stepMarkers.size(), onMalformed);
  if (!out) {
    applyUnkept(buffer, onMalformed);
    return;
  }
  Chunk chunk{};
  chunk.section = buffer.section;
  chunk.firstStep = buffer.firstStep;
  chunk.firstTime = buffer.firstTime;
  uint64_t *records = out + ChunkWords;
  uint32_t filled = 0;
  markers.clear();
  int64_t step = buffer.firstStep;
  uint64_t time = buffer.firstTime;
  if (buffer.section != TraceSection::Changes ||
      selection.selectsEverything()) {
    // Kept as handed over: the writer's walk checks the records when it
    // encodes them, and `apply` when it lets them go.
    std::memcpy(records, buffer.records(), sizeof(uint64_t) * buffer.size);
    filled = buffer.size;
    for (const TraceStepMarker &marker : buffer.stepMarkers) {
      markers.push_back({marker.offset, marker.numSteps, marker.time});
      step += marker.numSteps;
      time = marker.time;
    }
  } else {
    auto onValue = [&](const Tap &tap, const uint64_t *value) {
      records[filled] = uint64_t(&tap - taps.data());
      copyValue(records + filled + 1, value, tap.valueWords);
      filled += 1 + tap.valueWords;
    };
    // The walk has advanced `step` past each marker when it calls this. A
    // marker that no traced record precedes moves the buffer's start, one
    // at the fill of the marker before adds to it, as steps at those fills
    // would have done.
    int64_t counted = step;
    auto onTime = [&](uint64_t markerTime) {
      uint32_t steps = uint32_t(step - counted);
      counted = step;
      time = markerTime;
      if (filled == 0) {
        chunk.firstStep = step;
        chunk.firstTime = markerTime;
      } else if (!markers.empty() && markers.back().offset == filled) {
        markers.back().numSteps += steps;
        markers.back().time = markerTime;
      } else {
        markers.push_back({filled, steps, markerTime});
      }
    };
    walkTraceRecords(buffer, step, taps.data(), taps.size(), onValue, onTime,
                     onMalformed,
                     TracedTapsOnly{selection.skippedRecordWords()});
  }
  chunk.recordWords = filled;
  chunk.numMarkers = uint32_t(markers.size());
  chunk.lastStep = step;
  chunk.lastTime = time;
  std::memcpy(out, &chunk, sizeof(chunk));
  if (!markers.empty())
    std::memcpy(records + filled, markers.data(),
                sizeof(PackedMarker) * markers.size());
  commit(chunkLength(chunk));
  latest = time;
  letGoUpTo(latest, onMalformed);
}

uint64_t *TraceRecorder::reserve(size_t words,
                                 MalformedBufferCallback onMalformed) {
  if (words > maxWords)
    return nullptr;
  for (;;) {
    if (!wrapped && capacity - tail >= words)
      return ring + tail;
    if (wrapped && head - tail >= words)
      return ring + tail;
    if (!wrapped && count > 0 && head >= words) {
      // The rest of the ring stays unused until the oldest chunks are gone.
      wrapEnd = tail;
      wrapped = true;
      tail = 0;
      return ring;
    }
    if (capacity < maxWords) {
      grow(words);
      continue;
    }
    assert(count > 0 && "an empty ring of the most words has room");
    letGoOldest(onMalformed);
  }
}

void TraceRecorder::commit(size_t words) {
  tail += words;
  ++count;
}

void TraceRecorder::grow(size_t words) {
  size_t used = wrapped ? wrapEnd - head + tail : tail - head;
  size_t wanted = std::max({2 * capacity, used + words, MinRingWords});
  size_t grown = std::min(wanted, maxWords);
  // realloc: a large ring moves without a copy, and never takes its room
  // twice over.
  auto *moved =
      static_cast<uint64_t *>(std::realloc(ring, sizeof(uint64_t) * grown));
  if (!moved)
    fatalOutOfMemory();
  ring = moved;
  if (wrapped) {
    // The older part moves to the end, leaving the new words between the
    // two parts.
    size_t older = wrapEnd - head;
    std::memmove(ring + grown - older, ring + head, sizeof(uint64_t) * older);
    head = grown - older;
    wrapEnd = grown;
  }
  capacity = grown;
}

void TraceRecorder::letGoOldest(MalformedBufferCallback onMalformed) {
  Chunk chunk = chunkAt(head);
  // The kept records are all of traced taps.
  lend(head, chunk);
  apply(view, false, onMalformed);
  size_t next = after(head, chunk);
  letGoAny = true;
  if (--count == 0) {
    head = tail = 0;
    wrapped = false;
    return;
  }
  if (wrapped && next == 0)
    wrapped = false;
  head = next;
}

void TraceRecorder::apply(const TraceBuffer &buffer, bool selected,
                          MalformedBufferCallback onMalformed) {
  int64_t step = buffer.firstStep;
  uint64_t time = buffer.firstTime;
  if (buffer.section == TraceSection::DumpOff) {
    tableOff = true;
  } else {
    if (buffer.section != TraceSection::Changes) {
      tableHasValues = true;
      tableOff = false;
    }
    // With the writer's checks: a buffer kept as handed over may hold what
    // the model could not have written.
    auto onValue = [this](const Tap &tap, const uint64_t *value) {
      copyValue(table.data() + tap.tableAt, value, tap.valueWords);
    };
    auto onTime = [&time](uint64_t markerTime) { time = markerTime; };
    if (selected)
      walkTraceRecords(buffer, step, taps.data(), taps.size(), onValue, onTime,
                       onMalformed,
                       TracedTapsOnly{selection.skippedRecordWords()});
    else
      walkTraceRecords(buffer, step, taps.data(), taps.size(), onValue, onTime,
                       onMalformed);
  }
  tableStep = step;
  tableTime = time;
}

void TraceRecorder::applyUnkept(const TraceBuffer &buffer,
                                MalformedBufferCallback onMalformed) {
  // The table stands before the oldest chunk kept, and this buffer is newer
  // than all of them.
  while (count > 0)
    letGoOldest(onMalformed);
  letGoAny = true;
  apply(buffer,
        buffer.section == TraceSection::Changes &&
            !selection.selectsEverything(),
        onMalformed);
  latest = tableTime;
}

void TraceRecorder::letGoUpTo(uint64_t end,
                              MalformedBufferCallback onMalformed) {
  while (count >= 2) {
    uint64_t start = chunkAt(after(head, chunkAt(head))).firstTime;
    if (start > end || end - start < keptDuration)
      return;
    letGoOldest(onMalformed);
  }
}

uint64_t TraceRecorder::keptFrom() const {
  if (count > 0)
    return chunkAt(head).firstTime;
  return tableHasValues ? tableTime : latest;
}

TraceRecorder::Stretch
TraceRecorder::prepare(uint64_t end, MalformedBufferCallback onMalformed) {
  letGoUpTo(end, onMalformed);
  Stretch stretch;
  offFrom.reset();
  if (count > 0) {
    Chunk first = chunkAt(head);
    stretch.from = first.firstTime;
    // The dump was off from that chunk until the next one, which starts
    // after end - duration: the file need not start earlier than that, and
    // starts there with every signal unknown, as the switch left them.
    if (first.section == TraceSection::DumpOff && end >= keptDuration &&
        first.firstTime < end - keptDuration) {
      offFrom = end - keptDuration;
      stretch.from = *offFrom;
    }
  } else if (tableHasValues)
    stretch.from = tableTime;
  else
    stretch.from = end;
  stretch.length = end >= stretch.from ? end - stretch.from : 0;
  // A buffer let go for its age leaves the next one starting at least the
  // duration before the end: only memory leaves the file shorter.
  stretch.shortOfMemory = letGoAny && stretch.length < keptDuration;
  return stretch;
}

void TraceRecorder::lend(size_t at, const Chunk &chunk) {
  const uint64_t *records = ring + at + ChunkWords;
  view.lentRecords = records;
  view.size = chunk.recordWords;
  view.firstStep = chunk.firstStep;
  view.firstTime = chunk.firstTime;
  view.section = chunk.section;
  view.stepMarkers.clear();
  const uint64_t *packed = records + chunk.recordWords;
  for (uint32_t i = 0; i < chunk.numMarkers; ++i) {
    PackedMarker marker;
    std::memcpy(&marker, packed + 2 * i, sizeof(marker));
    view.stepMarkers.push_back({marker.offset, marker.time, marker.numSteps});
  }
}

void TraceRecorder::replay(llvm::function_ref<void(TraceBuffer &)> encode) {
  auto showTable = [this](TraceSection section, int64_t step, uint64_t time) {
    view.lentRecords = table.data();
    view.size = section == TraceSection::Values ? uint32_t(table.size()) : 0;
    view.firstStep = step;
    view.firstTime = time;
    view.section = section;
    view.stepMarkers.clear();
  };
  size_t at = head, left = count;
  if (left > 0) {
    Chunk first = chunkAt(at);
    if (first.section == TraceSection::Values ||
        first.section == TraceSection::DumpOn) {
      // Values read from the storage begin the file: the dump was on there.
      lend(at, first);
      view.section = TraceSection::Values;
      encode(view);
      at = after(at, first);
      --left;
    } else if (offFrom) {
      // The dump is off where the file begins: no value is known there.
      lend(at, first);
      view.firstTime = *offFrom;
      encode(view);
      at = after(at, first);
      --left;
    } else if (tableHasValues) {
      showTable(TraceSection::Values, first.firstStep, first.firstTime);
      encode(view);
    }
  } else if (tableHasValues) {
    showTable(TraceSection::Values, tableStep, tableTime);
    encode(view);
    if (tableOff) {
      showTable(TraceSection::DumpOff, tableStep, tableTime);
      encode(view);
    }
  }
  for (; left > 0; --left) {
    Chunk chunk = chunkAt(at);
    lend(at, chunk);
    encode(view);
    at = after(at, chunk);
  }
  view.reset();
  view.lentRecords = nullptr;
}

} // namespace quorv::tav::runtime::impl
