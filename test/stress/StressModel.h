//===- StressModel.h - Random records from a small model -------*- C++ -*-===//
//
// The stimulus of the stress tests: every evaluation writes two or three
// records of random taps and values, then advances the time by 10. The same
// seed gives the same records, so the expected file can be built beside the
// run or afterwards, in another process.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_STRESSMODEL_H
#define QUORV_TAV_TEST_STRESSMODEL_H

#include "ExpectedVCD.h"
#include "ModelDriver.h"
#include "TraceModelDescription.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quorv::test {

/// Three taps: clk (1 bit), core/count (16 bits) and core/wide (70 bits), so
/// records take 2, 2 and 3 words.
inline std::unique_ptr<TraceModelDescription>
makeStressModel(uint64_t traceBufferCapacity) {
  return std::make_unique<TraceModelDescription>(
      "stress",
      std::vector<TapSpec>{
          {{"clk"}, 1}, {{"core/count"}, 16}, {{"core/wide"}, 70}},
      traceBufferCapacity);
}

class StressStimulus {
public:
  /// The expected file starts with the declarations of the stress model and
  /// its initial values, all zero.
  StressStimulus(const TraceModelDescription &model, uint64_t seed)
      : model(model), random(seed | 1),
        expected(model, vcdHeader("stress", " $var wire 1 ! clk $end\n"
                                            " $scope module core $end\n"
                                            "  $var wire 16 \" count $end\n"
                                            "  $var wire 70 # wide $end\n"
                                            " $upscope $end\n")) {
    for (size_t tap = 0; tap < model.numTaps(); ++tap)
      expected.initial(
          {tap, std::vector<uint64_t>(
                    TraceModelDescription::valueWords(model.bits(tap)))});
  }

  /// One evaluation on `driver` (when given): two or three records, then
  /// the time moves on. The host's evaluation call is to follow. Bits above
  /// the width are random too: readers must ignore them.
  void evaluate(ModelDriver *driver) {
    unsigned numRecords = 2 + next() % 2;
    for (unsigned r = 0; r < numRecords; ++r) {
      size_t tap = next() % 3;
      Change change{tap, {next(), next()}};
      change.words.resize(TraceModelDescription::valueWords(model.bits(tap)));
      if (driver)
        driver->record(change);
      expected.record(change);
    }
    time += 10;
    if (driver)
      driver->setTime(time);
    expected.step(time);
  }
  void evaluate(ModelDriver &driver) { evaluate(&driver); }

  /// The text the whole file must hold once the instance is deleted.
  std::string expectedFile() const {
    ExpectedVCD copy = expected;
    return copy.finish(time);
  }

private:
  uint64_t next() {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    return random;
  }

  const TraceModelDescription &model;
  uint64_t random;
  uint64_t time = 0;
  ExpectedVCD expected;
};

} // namespace quorv::test

#endif
