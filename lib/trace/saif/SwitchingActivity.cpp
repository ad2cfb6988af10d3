//===- SwitchingActivity.cpp - Time at 0, at 1, unknown, toggles ----------===//

#include "trace/saif/SwitchingActivity.h"

#include <algorithm>

namespace quorv::tav::runtime::impl {

// Keeps, for the traced bits, a sum of edge times and a toggle count in `slots`, and the last
// values in `values`, all laid out once here. `start` or `startSwitchedOff` opens the stretch; the
// header's `advance` and `change` then move time and count edges. `switchOff` closes the sums of
// the bits at 1 and `switchOn` opens them again from fresh values. `counts` and `duration` only
// read, so they can be asked for several ends.
SwitchingActivity::SwitchingActivity(const TavModelTraceInfo &traceInfo,
                                     const TapSelection &selection) {
  table.reserve(traceInfo.numTraceTaps);
  size_t valueWords = 0, bitSlots = 0;
  for (uint64_t index = 0; index < traceInfo.numTraceTaps; ++index) {
    uint32_t bits = traceInfo.traceTaps[index].typeBits;
    Signal signal{bits, (bits + 63) / 64, 0, 0, ~uint64_t(0), 64};
    // A 70-bit signal has two value words; its last word keeps 6 bits, so the mask is 0x3F, the
    // lanes are 8, and it takes 2 * (64 + 8) = 144 slots.
    if (bits % 64) {
      signal.lastWordMask = (uint64_t(1) << (bits % 64)) - 1;
      signal.lastWordLanes = (bits % 64 + 7) / 8 * 8;
    }
    // An untraced tap keeps offsets 0, which alias the first traced signal's storage: its entry
    // serves only for its width.
    if (selection.isTraced(index)) {
      signal.valueAt = valueWords;
      signal.bitAt = bitSlots;
      valueWords += signal.valueWords;
      if (signal.valueWords)
        bitSlots +=
            2 * (64 * size_t(signal.valueWords - 1) + signal.lastWordLanes);
      traced.push_back(uint32_t(index));
    }
    table.push_back(signal);
  }
  values.assign(valueWords, 0);
  slots.reset(static_cast<uint64_t *>(::operator new[](
      std::max<size_t>(bitSlots, 1) * sizeof(uint64_t), std::align_val_t(64))));
  std::fill_n(slots.get(), bitSlots, 0);
}

template <typename Apply>
void SwitchingActivity::forEachRecord(const uint64_t *records, size_t size,
                                      Apply apply) {
  // The snapshot's own records: a traced tap each, of its width.
  for (size_t p = 0; p < size;) {
    uint64_t tap = records[p];
    // Without a width the next record cannot be found, so the walk ends here.
    if (tap >= table.size())
      return;
    const Signal &signal = table[tap];
    if (signal.valueWords > size - p - 1)
      return;
    apply(signal, records + p + 1);
    p += 1 + signal.valueWords;
  }
}

void SwitchingActivity::addAtOnes(uint64_t time, bool rise) {
  // Unsigned wraparound is intended: a rise at 10 and a fall at 25 add up to 15.
  uint64_t added = rise ? 0 - time : time;
  for (uint32_t index : traced) {
    const Signal &signal = table[index];
    for (uint32_t w = 0; w < signal.valueWords; ++w)
      for (uint64_t ones = values[signal.valueAt + w]; ones; ones &= ones - 1)
        slots[edgeSlot(signal, 64 * w + unsigned(__builtin_ctzll(ones)))] +=
            added;
  }
}

void SwitchingActivity::start(uint64_t time, const uint64_t *records,
                              size_t size) {
  started = true;
  startTime = now = time;
  toggle = 0;
  forEachRecord(
      records, size, [this](const Signal &signal, const uint64_t *value) {
        for (uint32_t w = 0; w < signal.valueWords; ++w)
          values[signal.valueAt + w] = w + 1 == signal.valueWords
                                           ? value[w] & signal.lastWordMask
                                           : value[w];
      });
  // Each bit at 1 rises at the start.
  addAtOnes(time, true);
  known = true;
  off = false;
}

void SwitchingActivity::startSwitchedOff(uint64_t time) {
  started = true;
  // `known` stays false, so the first `switchOn` has no earlier values to compare with and counts
  // no toggles.
  startTime = now = offSince = time;
  toggle = 0;
  off = true;
  known = false;
}

void SwitchingActivity::switchOff(uint64_t time) {
  // Time moves on even if the switch is already off, but `offSince` then keeps its first value.
  advance(time);
  if (off)
    return;
  // Each bit at 1 falls into the unknown, without a toggle.
  addAtOnes(now, false);
  off = true;
  offSince = now;
}

void SwitchingActivity::switchOn(uint64_t time, const uint64_t *records,
                                 size_t size) {
  advance(time);
  if (!off)
    return;
  unknownTime += now - offSince;
  off = false;
  bool compare = known;
  forEachRecord(
      records, size,
      [this, compare](const Signal &signal, const uint64_t *value) {
        for (uint32_t w = 0; w < signal.valueWords; ++w) {
          uint64_t word = value[w];
          if (w + 1 == signal.valueWords)
            word &= signal.lastWordMask;
          uint64_t &held = values[signal.valueAt + w];
          if (compare)
            for (uint64_t changed = word ^ held; changed;
                 changed &= changed - 1)
              slots[toggleSlot(signal,
                               64 * w + unsigned(__builtin_ctzll(changed)))] +=
                  toggle;
          held = word;
        }
      });
  // Must follow the update of `values`: the rises belong to the new ones.
  addAtOnes(now, true);
  known = true;
}

uint64_t SwitchingActivity::duration(uint64_t end) const {
  return started ? std::max(end, now) - startTime : 0;
}

SwitchingActivity::Counts SwitchingActivity::counts(const Signal &signal,
                                                    uint32_t bit,
                                                    uint64_t end) const {
  if (!started)
    return {0, 0, 0, 0};
  // The sums already hold edges up to `now`, so an earlier end would make the differences below
  // wrap.
  end = std::max(end, now);
  size_t slot = edgeSlot(signal, bit);
  uint64_t value = (values[signal.valueAt + bit / 64] >> (bit % 64)) & 1;
  Counts counts;
  counts.tx = unknownTime + (off ? end - offSince : 0);
  counts.t1 = slots[slot] + (!off && value ? end : 0);
  // Start 100 at 1, off at 140, on at 160 with 0, end 200: T1 is 40, TX 20, T0 40 and TC 1.
  counts.t0 = end - startTime - counts.t1 - counts.tx;
  counts.tc = slots[toggleSlot(signal, bit)];
  return counts;
}

} // namespace quorv::tav::runtime::impl
