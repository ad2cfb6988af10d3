//===- VCDTraceScenario.h - The traced model of the VCD tests --*- C++ -*-===//
//
// A model with signals of 1, 4, 64, 65, 0 and 100 bits in nested scopes and
// a deterministic stimulus for it. The same stimulus drives the model and
// the expected file, so a child process can run the model while the parent
// rebuilds what the file must hold.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_VCDTRACESCENARIO_H
#define QUORV_TAV_TEST_VCDTRACESCENARIO_H

#include "ChildProcess.h"
#include "ExpectedVCD.h"
#include "ModelDriver.h"
#include "TraceModelDescription.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorv::test {

inline std::vector<TapSpec> scenarioTaps() {
  return {{{"clk"}, 1},
          {{"core/count"}, 4},
          {{"core/alu/word"}, 64},
          {{"core/alu/wide"}, 65},
          {{"core/strobe"}, 0},
          {{"core/big"}, 100}};
}

/// The header with the declarations of `scenarioTaps`, sorted by name.
inline std::string scenarioHeader(const std::string &shownModelName) {
  return vcdHeader(shownModelName, " $var wire 1 ! clk $end\n"
                                   " $scope module core $end\n"
                                   "  $scope module alu $end\n"
                                   "   $var wire 65 $ wide $end\n"
                                   "   $var wire 64 # word $end\n"
                                   "  $upscope $end\n"
                                   "  $var wire 100 & big $end\n"
                                   "  $var wire 4 \" count $end\n"
                                   "  $var wire 0 % strobe $end\n"
                                   " $upscope $end\n");
}

class Scenario {
public:
  Scenario(const TraceModelDescription &model, uint64_t seed)
      : model(model), seed(seed) {}

  /// Initial values, a record written while initialising (which tracing
  /// drops), then the initialisation call.
  void start(TracedModel *traced, ExpectedVCD &expected) const {
    for (size_t tap = 0; tap < model.numTaps(); ++tap) {
      Change change{tap, randomWords(tap, ~uint64_t(0))};
      expected.initial(change);
      if (traced)
        traced->setValue(change);
    }
    if (traced) {
      traced->record({0, {1}});
      traced->initialized();
    }
  }

  /// One evaluation step: the records of the signals that change, the time
  /// and the evaluation call. Every 13th step changes nothing, so steps also
  /// follow one another with no record between them.
  void cycle(TracedModel *traced, ExpectedVCD &expected, uint64_t step,
             uint64_t time) const {
    if (step % 13 != 12) {
      for (size_t tap = 0; tap < model.numTaps(); ++tap) {
        static const uint64_t periods[] = {1, 2, 3, 5, 7, 11};
        if (step % periods[tap] != 0)
          continue;
        Change change{tap, randomWords(tap, step)};
        if (tap == 0)
          change.words[0] = (change.words[0] & ~uint64_t(1)) | (step & 1);
        if (traced)
          traced->record(change);
        expected.record(change);
      }
    }
    if (traced) {
      traced->setTime(time);
      traced->eval();
    }
    expected.step(time);
  }

private:
  /// Words of a value with random bits, also above the width, which
  /// readers ignore.
  std::vector<uint64_t> randomWords(size_t tap, uint64_t step) const {
    std::vector<uint64_t> words(
        TraceModelDescription::valueWords(model.bits(tap)));
    uint64_t x = seed * 0x9e3779b97f4a7c15ULL + step * 0xbf58476d1ce4e5b9ULL +
                 tap * 0x94d049bb133111ebULL;
    for (uint64_t &word : words) {
      x += 0x9e3779b97f4a7c15ULL;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
    return words;
  }

  const TraceModelDescription &model;
  uint64_t seed;
};

/// Runs `steps` steps of the scenario, at `timeStep` fs each, on `traced`
/// (when given) and returns the file it must leave.
inline std::string runScenario(const TraceModelDescription &model,
                               const std::string &shownModelName, uint64_t seed,
                               TracedModel *traced, uint64_t steps,
                               uint64_t timeStep = 500) {
  Scenario scenario(model, seed);
  ExpectedVCD expected(model, scenarioHeader(shownModelName));
  scenario.start(traced, expected);
  for (uint64_t step = 0; step < steps; ++step)
    scenario.cycle(traced, expected, step, (step + 1) * timeStep);
  if (traced)
    traced->remove();
  return expected.finish(steps * timeStep);
}

/// Runs the scenario in a child, tracing to `path`, and returns the child's
/// result; the exit code is 3 when the run swapped `minSwaps` times or less.
inline ChildResult traceScenario(const TraceModelDescription &model,
                                 const std::string &path, uint64_t seed,
                                 uint64_t steps, uint64_t timeStep,
                                 unsigned minSwaps) {
  return runInChild([&] {
    std::string args = "vcd;traceFile=" + path;
    TracedModel traced(model, args.c_str());
    runScenario(model, "traced", seed, &traced, steps, timeStep);
    return traced.swaps > minSwaps ? 0 : 3;
  });
}

} // namespace quorv::test

#endif
