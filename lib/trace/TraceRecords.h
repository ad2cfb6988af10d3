//===- TraceRecords.h - Reading the records of a full buffer ---*- C++ -*-===//
//
// What every writer of trace files does alike with a full buffer: walk its
// records in order, tell the value changes from the step markers, and refuse
// records that the model could not have written.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_TRACERECORDS_H
#define QUORV_TAV_RUNTIME_TRACERECORDS_H

#include "trace/TraceBuffer.h"

#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/StringRef.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>

namespace quorv::tav::runtime::impl {

/// Told once per malformed buffer what is wrong with it.
using MalformedBufferCallback = llvm::function_ref<void(llvm::StringRef what)>;

/// Whether a table's entries keep the words of their records.
template <typename Signal, typename = void>
struct HasRecordWords : std::false_type {};
template <typename Signal>
struct HasRecordWords<Signal, std::void_t<decltype(Signal::recordWords)>>
    : std::true_type {};

/// The tap filter of a full trace: every record is encoded.
struct EveryTap {
  static constexpr bool SkipsRecords = false;
  bool operator()(uint64_t) const { return true; }
};

/// The tap filter of a trace restricted to some taps: per tap the words of
/// its record when it is not traced, 0 when it is
/// (TapSelection::skippedRecordWords).
struct TracedTapsOnly {
  static constexpr bool SkipsRecords = true;
  const uint32_t *skippedWords;
  bool operator()(uint64_t tapIndex) const {
    return skippedWords[tapIndex] == 0;
  }
};

/// The words of a record of `signal`: its own count where its table keeps
/// one, else from its width.
template <typename Signal> inline size_t recordWordsOf(const Signal &signal) {
  if constexpr (HasRecordWords<Signal>::value)
    return signal.recordWords;
  else
    return 1 + (size_t(signal.numBits) + 63) / 64;
}

/// Moves `p` past a record of `recordWords` words. Where the next record
/// starts depends on two loads, the tap and its width; adding the width to
/// `p` would make every record wait for them. Branching on the common sizes
/// lets the processor run ahead on its prediction instead. The empty
/// statements keep the compiler from folding the branches back into one
/// addition.
__attribute__((always_inline)) inline void passRecord(size_t &p,
                                                      size_t recordWords) {
  if (recordWords == 2) {
    p += 2;
    asm("" : "+r"(p));
  } else if (recordWords == 3) {
    p += 3;
    asm("" : "+r"(p));
  } else {
    p += recordWords;
  }
}

/// Walks the records of `buffer`. `onTime(time)` is called where the text
/// of a file needs a time: first if the buffer begins at another step than
/// `currentStep`, then after every record that a step marker follows;
/// `currentStep` is advanced as the markers are passed. `onValue(signal,
/// valueWords)` is called for every record of a tap that `isTraced` accepts,
/// `signal` being the entry of `table` for its tap, which must have a
/// `numBits` member; the records of other taps are passed over. A record
/// naming
/// a tap beyond the table or running past the buffer's size, or a step
/// marker that is not at the end of a record, stops the walk with
/// `onMalformed(what)`: nothing outside the table or the buffer is read.
template <typename Signal, typename OnValue, typename OnTime,
          typename IsTraced = EveryTap>
void walkTraceRecords(const TraceBuffer &buffer, int64_t &currentStep,
                      const Signal *table, size_t numSignals, OnValue &&onValue,
                      OnTime &&onTime, MalformedBufferCallback onMalformed,
                      IsTraced isTraced = {}) {
  if (buffer.firstStep != currentStep) {
    currentStep = buffer.firstStep;
    onTime(buffer.firstTime);
  }
  const uint64_t *words = buffer.records();
  const size_t size = buffer.size;
  auto marker = buffer.stepMarkers.begin(),
       markersEnd = buffer.stepMarkers.end();
  for (size_t p = 0; p < size;) {
    size_t boundary =
        marker != markersEnd ? std::min<size_t>(marker->offset, size) : size;
    if constexpr (IsTraced::SkipsRecords) {
      // Runs of records of taps not traced are passed over in a loop of
      // their own, up to the next step marker: one load of a small table a
      // record. A record that would cross the marker or the end, or of a
      // tap beyond the table, is left to the checks below.
      size_t from = p;
      while (p < boundary) {
        uint64_t tap = words[p];
        if (tap >= numSignals)
          break;
        size_t skip = isTraced.skippedWords[tap];
        if (skip == 0 || skip > boundary - p)
          break;
        passRecord(p, skip);
      }
      if (p != from) {
        if (marker != markersEnd && marker->offset == p) {
          currentStep += marker->numSteps;
          onTime(marker->time);
          ++marker;
        }
        continue;
      }
    } else {
      // The records that end before the next step marker, all of a step's
      // but its last, need no look at the marker: they run in a loop of
      // their own. The last, and any record the checks below refuse, is
      // left to them.
      while (p < boundary) {
        uint64_t tap = words[p];
        if (tap >= numSignals)
          break;
        const Signal &signal = table[tap];
        size_t recordWords = recordWordsOf(signal);
        if (recordWords >= boundary - p)
          break;
        onValue(signal, words + p + 1);
        passRecord(p, recordWords);
      }
    }
    uint64_t tapIndex = words[p];
    if (tapIndex >= numSignals) {
      onMalformed("a record names tap " + std::to_string(tapIndex) + " of " +
                  std::to_string(numSignals));
      return;
    }
    const Signal &signal = table[tapIndex];
    size_t recordWords = recordWordsOf(signal);
    if (recordWords > size - p) {
      onMalformed("the record of tap " + std::to_string(tapIndex) +
                  " runs past the end of the buffer");
      return;
    }
    if (isTraced(tapIndex))
      onValue(signal, words + p + 1);
    passRecord(p, recordWords);
    // A model whose records are not the widths it declared leaves markers
    // inside what the walk takes for one record; their steps and times
    // would be lost without a word.
    if (marker != markersEnd && marker->offset <= p) {
      if (marker->offset != p) {
        onMalformed("a step marker at word " + std::to_string(marker->offset) +
                    " falls inside the record of tap " +
                    std::to_string(tapIndex));
        return;
      }
      currentStep += marker->numSteps;
      onTime(marker->time);
      ++marker;
    }
  }
  if (marker != markersEnd)
    onMalformed("a step marker at word " + std::to_string(marker->offset) +
                " lies past the " + std::to_string(size) +
                " word(s) handed over");
}

} // namespace quorv::tav::runtime::impl

#endif
