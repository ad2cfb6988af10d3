//===- TraceRecorderTest.cpp - The last stretch of a run, kept in memory --===//
//
// Buffers of random records go into a recorder; at every write what it
// replays must be the buffers a reference keeps by the same rule (the oldest
// let go once the next one starts the duration before the end), after the
// values that applying every buffer let go gives. Phases of long and short
// buffers make the copies wrap around their ring, grow while wrapped and
// shrink again; a memory bound makes them let go early.
//
//===----------------------------------------------------------------------===//

#include "trace/TraceRecorder.h"
#include "TraceModelDescription.h"

#include "gtest/gtest.h"

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace quorv::tav::runtime::impl;
using namespace quorv::test;

namespace {

/// What a buffer holds, owned by the test.
struct Contents {
  TraceSection section = TraceSection::Changes;
  int64_t firstStep = 0;
  uint64_t firstTime = 0;
  std::vector<uint64_t> records;
  std::vector<TraceStepMarker> markers;

  bool operator==(const Contents &other) const {
    auto key = [](const Contents &c) {
      std::vector<uint64_t> markers;
      for (const TraceStepMarker &m : c.markers)
        markers.insert(markers.end(), {m.offset, m.time, m.numSteps});
      return std::make_tuple(c.section, c.firstStep, c.firstTime, c.records,
                             markers);
    };
    return key(*this) == key(other);
  }
  int64_t lastStep() const {
    int64_t step = firstStep;
    for (const TraceStepMarker &marker : markers)
      step += marker.numSteps;
    return step;
  }
  uint64_t lastTime() const {
    return markers.empty() ? firstTime : markers.back().time;
  }
};

std::ostream &operator<<(std::ostream &out, const Contents &c) {
  out << "{section " << int(c.section) << ", step " << c.firstStep << ", time "
      << c.firstTime << ", " << c.records.size() << " words, "
      << c.markers.size() << " markers}";
  return out;
}

TraceBuffer toBuffer(const Contents &contents) {
  TraceBuffer buffer(uint32_t(contents.records.size()));
  std::copy(contents.records.begin(), contents.records.end(),
            buffer.data.get());
  buffer.size = uint32_t(contents.records.size());
  buffer.section = contents.section;
  buffer.firstStep = contents.firstStep;
  buffer.firstTime = contents.firstTime;
  buffer.stepMarkers = contents.markers;
  return buffer;
}

Contents fromBuffer(const TraceBuffer &buffer) {
  Contents contents;
  contents.section = buffer.section;
  contents.firstStep = buffer.firstStep;
  contents.firstTime = buffer.firstTime;
  contents.records.assign(buffer.records(), buffer.records() + buffer.size);
  contents.markers = buffer.stepMarkers;
  return contents;
}

/// A 1-, 64-, 65- and 0-bit signal.
TraceModelDescription &recorderModel() {
  static TraceModelDescription model(
      "rec", {{{"a"}, 1}, {{"b"}, 64}, {{"c"}, 65}, {{"d"}, 0}}, 64);
  return model;
}

const TavModelTraceInfo &traceInfo() { return *recorderModel().info.traceInfo; }

uint64_t valueWords(uint64_t tap) {
  return TraceModelDescription::valueWords(recorderModel().bits(tap));
}

/// Every signal's value, as the buffers before give it.
using Values = std::map<uint64_t, std::vector<uint64_t>>;

void applyRecords(Values &values, const Contents &contents) {
  for (size_t p = 0; p < contents.records.size();) {
    uint64_t tap = contents.records[p];
    values[tap].assign(contents.records.begin() + p + 1,
                       contents.records.begin() + p + 1 + valueWords(tap));
    p += 1 + valueWords(tap);
  }
}

/// The values as a snapshot gives them: one record a tap, in tap order.
Contents snapshot(const Values &values, int64_t step, uint64_t time) {
  Contents contents;
  contents.section = TraceSection::Values;
  contents.firstStep = step;
  contents.firstTime = time;
  for (const auto &[tap, words] : values) {
    contents.records.push_back(tap);
    contents.records.insert(contents.records.end(), words.begin(), words.end());
  }
  return contents;
}

/// Buffers of a run whose steps each last `stepTime` fs in turn: the values
/// at step 0, then buffers from step 1 on of 1 to 20 records with a marker
/// after some records and always after the last, each marker 1 to 3 steps.
class RunMaker {
public:
  explicit RunMaker(uint32_t seed) : random(seed) {
    for (uint64_t tap = 0; tap < 4; ++tap)
      initial[tap] = std::vector<uint64_t>(valueWords(tap), tap);
  }

  Contents start() { return snapshot(initial, 0, 0); }

  Contents next(uint64_t stepTime) {
    Contents contents;
    contents.firstStep = step;
    contents.firstTime = time;
    unsigned records = 1 + unsigned(random() % 20);
    for (unsigned r = 0; r < records; ++r) {
      uint64_t tap = random() % 4;
      contents.records.push_back(tap);
      for (uint64_t w = 0; w < valueWords(tap); ++w)
        contents.records.push_back(random());
      if (r + 1 == records || random() % 3 == 0) {
        uint32_t steps = 1 + uint32_t(random() % 3);
        step += steps;
        time += steps * stepTime;
        contents.markers.push_back(
            {uint32_t(contents.records.size()), time, steps});
      }
    }
    return contents;
  }

private:
  std::mt19937_64 random;
  Values initial;
  int64_t step = 1;
  uint64_t time = 1;
};

/// What a recorder replays after `inputs` 0 to `last` when it keeps those
/// from `first` on: the values of those before it (the first input itself,
/// the values at step 0, when it keeps them all), then the buffers kept; the
/// values after the last one when it keeps none (`first` past `last`).
std::vector<Contents> expectedReplay(const std::vector<Contents> &inputs,
                                     size_t first, size_t last) {
  Values values;
  for (size_t k = 0; k < first && k <= last; ++k)
    applyRecords(values, inputs[k]);
  if (first > last)
    return {snapshot(values, inputs[last].lastStep(), inputs[last].lastTime())};
  std::vector<Contents> expected;
  if (first > 0)
    expected.push_back(
        snapshot(values, inputs[first].firstStep, inputs[first].firstTime));
  expected.insert(expected.end(), inputs.begin() + first,
                  inputs.begin() + last + 1);
  return expected;
}

struct Replayed {
  TraceRecorder::Stretch stretch;
  std::vector<Contents> buffers;
};

void noMalformedBuffer(llvm::StringRef what) {
  ADD_FAILURE() << "malformed: " << what.str();
}

Replayed write(TraceRecorder &recorder, uint64_t end,
               MalformedBufferCallback onMalformed = noMalformedBuffer) {
  Replayed replayed;
  replayed.stretch = recorder.prepare(end, onMalformed);
  recorder.replay([&](TraceBuffer &buffer) {
    replayed.buffers.push_back(fromBuffer(buffer));
  });
  return replayed;
}

/// The phases of the runs: buffers of long steps, then short ones, then
/// long ones again.
std::vector<uint64_t> phaseStepTimes() {
  std::vector<uint64_t> times;
  for (uint64_t stepTime : {100, 1, 100, 3})
    times.insert(times.end(), 150, stepTime);
  return times;
}

// Without a memory bound the file always begins at the latest buffer that
// starts the duration before the end, or the first one: its values there
// are those of every buffer before, and every buffer from there on follows
// as it was handed over.
TEST(TraceRecorder, KeepsTheBuffersOfTheLastStretch) {
  const uint64_t duration = 2000;
  TapSelection everything(traceInfo(), {}, std::nullopt);
  TraceRecorder recorder(traceInfo(), everything, duration, uint64_t(1) << 40);
  RunMaker maker(7);
  std::vector<Contents> inputs = {maker.start()};
  for (uint64_t stepTime : phaseStepTimes())
    inputs.push_back(maker.next(stepTime));

  for (size_t n = 0; n < inputs.size(); ++n) {
    recorder.keep(toBuffer(inputs[n]), noMalformedBuffer);
    if (n % 7 != 0 && n + 1 != inputs.size())
      continue;
    SCOPED_TRACE("after buffer " + std::to_string(n));
    uint64_t end = uint64_t(inputs[n].lastTime()) + n % 5;
    size_t first = 0;
    for (size_t k = 1; k <= n; ++k)
      if (uint64_t(inputs[k].firstTime) + duration <= end)
        first = k;
    Replayed replayed = write(recorder, end);
    EXPECT_EQ(replayed.stretch.from, uint64_t(inputs[first].firstTime));
    EXPECT_EQ(replayed.stretch.length, end - replayed.stretch.from);
    EXPECT_FALSE(replayed.stretch.shortOfMemory);
    EXPECT_EQ(replayed.buffers, expectedReplay(inputs, first, n));
    EXPECT_EQ(recorder.latestTime(), uint64_t(inputs[n].lastTime()));
  }
}

// With little memory the oldest buffers go early, in whole buffers: what is
// replayed is still the values of all that went and an unbroken run of the
// latest buffers, and the file says when it shows less than the duration.
TEST(TraceRecorder, MemoryBoundLetsTheOldestGo) {
  const uint64_t duration = 2000;
  TapSelection everything(traceInfo(), {}, std::nullopt);
  for (uint64_t memory : {0, 100, 2000, 20000, 1 << 20}) {
    SCOPED_TRACE("memory " + std::to_string(memory));
    TraceRecorder recorder(traceInfo(), everything, duration, memory);
    RunMaker maker(11);
    std::vector<Contents> inputs = {maker.start()};
    for (uint64_t stepTime : phaseStepTimes())
      inputs.push_back(maker.next(stepTime));
    bool shortBefore = false;
    for (size_t n = 0; n < inputs.size(); ++n) {
      recorder.keep(toBuffer(inputs[n]), noMalformedBuffer);
      if (n % 5 != 4)
        continue;
      SCOPED_TRACE("after buffer " + std::to_string(n));
      uint64_t end = uint64_t(inputs[n].lastTime());
      Replayed replayed = write(recorder, end);
      ASSERT_FALSE(replayed.buffers.empty());
      // The first buffer kept, found by its step (each has its own); none
      // when only the values are replayed, and the values at step 0 when
      // nothing was let go.
      const std::vector<Contents> &buffers = replayed.buffers;
      size_t first = n + 1;
      if (buffers.size() > 1 && buffers[0].firstStep == 0)
        first = 0;
      else if (buffers.size() > 1)
        for (size_t k = 1; k <= n; ++k)
          if (inputs[k].firstStep == buffers[1].firstStep)
            first = k;
      EXPECT_EQ(buffers, expectedReplay(inputs, first, n));
      uint64_t from =
          uint64_t(first > n ? inputs[n].lastTime() : inputs[first].firstTime);
      EXPECT_EQ(replayed.stretch.from, from);
      bool isShort = first > 0 && end - from < duration;
      EXPECT_EQ(replayed.stretch.shortOfMemory, isShort);
      shortBefore |= isShort;
    }
    // Only the largest bound keeps the whole duration throughout.
    EXPECT_EQ(shortBefore, memory < (1 << 20));
  }
}

// Only the records of traced taps are kept: a marker that no kept record
// precedes moves the buffer's start, markers that end up at one fill are
// one, and the steps and times stay those of the buffer.
TEST(TraceRecorder, KeepsOnlyTracedTaps) {
  TapSelection chosen(traceInfo(), {"b", "d"}, std::nullopt);
  TraceRecorder recorder(traceInfo(), chosen, 1000, 1 << 20);
  recorder.keep(toBuffer(snapshot({{1, {5}}, {3, {}}}, 0, 0)),
                noMalformedBuffer);
  Contents buffer;
  buffer.firstStep = 0;
  buffer.firstTime = 0;
  // a, marker, b, a, marker, c, marker, d, marker, a.
  buffer.records = {0, 1, 1, 7, 0, 0, 2, 8, 9, 3, 0, 1};
  buffer.markers = {{2, 10, 1}, {6, 20, 2}, {9, 30, 1}, {10, 45, 3}};
  recorder.keep(toBuffer(buffer), noMalformedBuffer);
  Replayed replayed = write(recorder, 100);
  ASSERT_EQ(replayed.buffers.size(), 2u);
  Contents kept;
  kept.firstStep = 1;
  kept.firstTime = 10;
  kept.records = {1, 7, 3};
  kept.markers = {{2, 30, 3}, {3, 45, 3}};
  EXPECT_EQ(replayed.buffers[1], kept);
  EXPECT_EQ(recorder.latestTime(), 45u);
}

// A buffer of a trace of every tap is kept as handed over, whatever it
// holds, for the writer to check as it encodes it; one let go is checked as
// it is applied, with the walk's words, and what comes before the fault
// counts. With a selection the copy ends at the fault.
TEST(TraceRecorder, MalformedBuffers) {
  TapSelection everything(traceInfo(), {}, std::nullopt);
  TapSelection chosen(traceInfo(), {"a", "b"}, std::nullopt);
  Contents broken;
  broken.records = {1, 7, 9, 4};
  broken.markers = {{2, 10, 1}};
  Contents later;
  later.firstStep = 1;
  later.firstTime = 2000;
  later.records = {0, 1};
  later.markers = {{2, 2010, 1}};
  for (const TapSelection *selection : {&everything, &chosen}) {
    bool all = selection == &everything;
    SCOPED_TRACE(all ? "every tap" : "a selection");
    TraceRecorder recorder(traceInfo(), *selection, 1000, 1 << 20);
    std::vector<std::string> reported;
    auto report = [&](llvm::StringRef what) { reported.push_back(what.str()); };
    Values values = {{0, {0}}, {1, {5}}};
    if (all)
      values.insert({{2, {0, 0}}, {3, {}}});
    recorder.keep(toBuffer(snapshot(values, 0, 0)), report);
    recorder.keep(toBuffer(broken), report);
    Contents kept = broken;
    if (!all)
      kept.records.resize(2);
    Replayed replayed = write(recorder, 10, report);
    ASSERT_EQ(replayed.buffers.size(), 2u);
    EXPECT_EQ(replayed.buffers[1], kept);
    EXPECT_EQ(reported.size(), all ? 0u : 1u);
    reported.clear();
    recorder.keep(toBuffer(later), report);
    replayed = write(recorder, 3010, report);
    EXPECT_EQ(reported, all ? std::vector<std::string>{"a record names tap "
                                                       "9 of 4"}
                            : std::vector<std::string>{});
    values[1] = {7};
    EXPECT_EQ(replayed.buffers,
              (std::vector<Contents>{snapshot(values, 1, 2000), later}));
  }
}

} // namespace
