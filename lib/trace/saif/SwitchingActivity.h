//===- SwitchingActivity.h - Time at 0, at 1, unknown, toggles -*- C++ -*-===//
//
// The switching activity of every bit of the traced signals over one
// stretch of the run: T1, the time at 1, TX, the time unknown (the host's
// switch off), TC, the number of changes; T0 is the rest of the stretch.
//
// A change costs only the words that change, and in them the bits (or
// groups of eight) that do. Each bit keeps the sum of the times of its
// falls less those of its rises (modulo 2^64), which at the end
// of the stretch, with the end added for a bit still at 1, is its time at
// 1; so time passing costs nothing. The time unknown is the same for every
// bit: the switch turns them all unknown at once.
//
// Times only move forwards: one earlier than the latest is taken as the
// latest, so that for every bit T0 + T1 + TX is the stretch's length. The
// values at the end of the stretch's first instant are where it starts:
// changes within that instant are no toggles.
//
// The worker alone uses it while it runs; before it starts and after it
// has ended, the thread that ends the trace.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TRACE_SWITCHINGACTIVITY_H
#define QUORV_TAV_TRACE_SWITCHINGACTIVITY_H

#include "quorv/TavRuntime.h"
#include "trace/TapSelection.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

// The same processors and builds as the AVX2 digits of the VCD writer.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) &&        \
    !defined(QUORV_TAV_NO_AVX2)
#define QUORV_TAV_AVX512_ACTIVITY 1
#include <immintrin.h>
#else
#define QUORV_TAV_AVX512_ACTIVITY 0
#endif

namespace quorv::tav::runtime::impl {

/// Counts the changes of one value word: for every bit of `changed`, the
/// new value being `word`, a rise subtracts `now` from its edge time and a
/// fall adds it, and its toggles grow by `toggle`. `edges` and `changes`
/// hold the word's lanes, one a bit.
struct ScalarLanes {
  static void count(uint64_t *edges, uint64_t *changes, uint64_t changed,
                    uint64_t word, uint64_t now, uint64_t toggle) {
    for (uint64_t rises = changed & word; rises; rises &= rises - 1) {
      unsigned bit = unsigned(__builtin_ctzll(rises));
      edges[bit] -= now;
      changes[bit] += toggle;
    }
    for (uint64_t falls = changed & ~word; falls; falls &= falls - 1) {
      unsigned bit = unsigned(__builtin_ctzll(falls));
      edges[bit] += now;
      changes[bit] += toggle;
    }
  }
};

#if QUORV_TAV_AVX512_ACTIVITY
/// Eight bits at a time, whatever number of them changes: a word of random
/// values changes half its bits. Only for processors of which
/// `processorHasAVX512F` says so.
struct AVX512Lanes {
  __attribute__((target("avx512f"))) static void
  count(uint64_t *edges, uint64_t *changes, uint64_t changed, uint64_t word,
        uint64_t now, uint64_t toggle) {
    __m512i time = _mm512_set1_epi64(int64_t(now));
    __m512i step = _mm512_set1_epi64(int64_t(toggle));
    uint64_t rises = changed & word;
    for (; changed; changed >>= 8, rises >>= 8, edges += 8, changes += 8) {
      __mmask8 lanes = __mmask8(changed), up = __mmask8(rises);
      // Each lane that changes adds the time or, rising, its negation.
      __m512i delta =
          _mm512_mask_sub_epi64(time, up, _mm512_setzero_si512(), time);
      __m512i edge = _mm512_loadu_si512(edges);
      _mm512_storeu_si512(edges,
                          _mm512_mask_add_epi64(edge, lanes, edge, delta));
      __m512i toggles = _mm512_loadu_si512(changes);
      _mm512_storeu_si512(changes,
                          _mm512_mask_add_epi64(toggles, lanes, toggles, step));
    }
  }
};
#endif

class SwitchingActivity {
public:
  /// One tap, traced or not: the walk over the records takes their widths
  /// from here.
  struct Signal {
    uint32_t numBits;
    uint32_t valueWords;
    /// Where its value words and its bits' counts (`slots`) begin.
    size_t valueAt;
    size_t bitAt;
    /// The bits of its last value word that belong to it.
    uint64_t lastWordMask;
    /// The lanes of its last value word: its bits rounded up to a multiple
    /// of 8, as AVX512Lanes counts them.
    uint32_t lastWordLanes;
  };

  /// What the file shows of one bit.
  struct Counts {
    uint64_t t0, t1, tx, tc;
  };

  /// The counts of the taps `selection` traces, all zero.
  SwitchingActivity(const TavModelTraceInfo &traceInfo,
                    const TapSelection &selection);

  const std::vector<Signal> &signals() const { return table; }
  bool hasStarted() const { return started; }
  /// The latest time seen: where a stretch ends that is written without the
  /// run's own time (at a fatal error).
  uint64_t latestTime() const { return now; }

  /// Begins the stretch at `time` with the values of `records`, `size`
  /// words of one record per traced tap (a StorageSnapshot's).
  void start(uint64_t time, const uint64_t *records, size_t size);
  /// Begins the stretch at `time` with every bit unknown: the switch is off.
  void startSwitchedOff(uint64_t time);

  /// Time passes to `time`.
  void advance(uint64_t time) {
    if (time <= now)
      return;
    now = time;
    toggle = 1;
  }
  /// The value of `signal` is the words at `value` from now on, the bits
  /// that change counted by `Lanes` (ScalarLanes, or AVX512Lanes inlined
  /// into a function built for AVX-512). Allocates nothing.
  template <typename Lanes = ScalarLanes>
  void change(const Signal &signal, const uint64_t *value) {
    uint64_t *held = values.data() + signal.valueAt;
    uint64_t *edges = slots.get() + signal.bitAt;
    for (uint32_t w = 0; w < signal.valueWords; ++w, edges += 2 * 64) {
      uint64_t word = value[w];
      if (w + 1 == signal.valueWords)
        word &= signal.lastWordMask;
      uint64_t changed = word ^ held[w];
      if (!changed)
        continue;
      held[w] = word;
      Lanes::count(edges, edges + lanesOf(signal, w), changed, word, now,
                   toggle);
    }
  }
  /// The switch turns off at `time`: every bit is unknown from then on.
  void switchOff(uint64_t time);
  /// The switch turns on at `time` with the values of `records`, as
  /// `start` takes them; each bit that differs from its last known value
  /// counts one toggle.
  void switchOn(uint64_t time, const uint64_t *records, size_t size);

  /// The stretch's length if it ends at `end` (or the latest time, if that
  /// is later); 0 before it has started.
  uint64_t duration(uint64_t end) const;
  /// Bit `bit` of `signal` in a stretch that ends at `end`.
  Counts counts(const Signal &signal, uint32_t bit, uint64_t end) const;

private:
  /// Calls `apply(signal, value)` for every record of a snapshot.
  template <typename Apply>
  void forEachRecord(const uint64_t *records, size_t size, Apply apply);
  /// Adds `time` to the edge times of every bit at 1: they fall, or with
  /// `rise`, rise, there.
  void addAtOnes(uint64_t time, bool rise);

  std::vector<Signal> table;
  /// The traced signals, in tap order.
  std::vector<uint32_t> traced;
  std::vector<uint64_t> values;
  /// Per value word the edge times of its bits, then their toggles, each
  /// as many as the word's lanes: side by side, since a change updates
  /// both, and no more than the bits need, since most signals are narrow.
  /// On whole cache lines, as the vector code reads and writes them.
  struct FreeSlots {
    void operator()(uint64_t *slots) const {
      ::operator delete[](slots, std::align_val_t(64));
    }
  };
  std::unique_ptr<uint64_t[], FreeSlots> slots;
  static uint32_t lanesOf(const Signal &signal, uint32_t word) {
    return word + 1 == signal.valueWords ? signal.lastWordLanes : 64;
  }
  /// The slot of the edge time of bit `bit`; its toggles are `lanesOf` its
  /// word after it.
  static size_t edgeSlot(const Signal &signal, uint32_t bit) {
    return signal.bitAt + 2 * 64 * size_t(bit / 64) + bit % 64;
  }
  static size_t toggleSlot(const Signal &signal, uint32_t bit) {
    return edgeSlot(signal, bit) + lanesOf(signal, bit / 64);
  }

  bool started = false;
  uint64_t startTime = 0;
  uint64_t now = 0;
  /// What a change adds to TC: 0 in the stretch's first instant.
  uint64_t toggle = 0;
  /// Off: since when; `known`: the values are those the bits last had.
  bool off = false;
  bool known = false;
  uint64_t offSince = 0;
  uint64_t unknownTime = 0;
};

} // namespace quorv::tav::runtime::impl

#endif
