//===- EdgeRun.h - The FST tests' traced run -------------------*- C++ -*-===//
//
// A model with every kind of signal the FST writer handles otherwise, and
// its stimulus, for runs through the library or straight into an encoder.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_FST_EDGERUN_H
#define QUORV_TAV_TEST_FST_EDGERUN_H

#include "ModelDriver.h"

#include <cstdint>
#include <random>
#include <vector>

namespace quorv::test {

/// 0-, 1-, 65- and 1000-bit signals, aliases in other scopes, deep scopes
/// and names that are shown otherwise than they are written.
inline std::vector<TapSpec> edgeTaps() {
  return {{{"clk"}, 1},
          {{"core/count", "view/count_alias", "view/deep/again"}, 4},
          {{"core/alu/word"}, 64},
          {{"core/alu/wide"}, 65},
          {{"core/strobe", "view/strobe"}, 0},
          {{"core/huge"}, 1000},
          {{"a/b/c/d/deep"}, 3},
          {{"odd name/x", "/lead", "trail/"}, 2},
          {{"core/alu"}, 7}};
}

/// Words with random bits, also above the width, which readers ignore.
inline std::vector<uint64_t> randomWords(uint32_t bits, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<uint64_t> words(TraceModelDescription::valueWords(bits));
  for (uint64_t &word : words)
    word = random();
  return words;
}

/// Which taps change when: tap t changes every (t mod 4 + 1)-th step, the
/// clock toggles, a signal sometimes changes twice within one step, every
/// 13th step changes nothing and every 17th is followed by two more steps.
class EdgeStimulus {
public:
  explicit EdgeStimulus(const TraceModelDescription &model) : model(model) {}

  /// Initial values, and a record that tracing drops because it comes
  /// before the initialisation.
  void start(ModelDriver &driver) const {
    for (size_t tap = 0; tap < model.numTaps(); ++tap)
      driver.setValue({tap, randomWords(model.bits(tap), tap + 1000)});
    driver.record({0, {1}});
  }

  /// Writes the records of `step` and returns how many evaluation steps
  /// follow them.
  unsigned step(ModelDriver &driver, uint64_t step) const {
    if (step % 13 != 12) {
      for (size_t tap = 0; tap < model.numTaps(); ++tap) {
        if (step % (tap % 4 + 1) != 0)
          continue;
        Change change{tap, randomWords(model.bits(tap), step * 64 + tap)};
        if (tap == 0)
          change.words[0] = step & 1;
        driver.record(change);
        if (step % 7 == 3)
          driver.record({tap, randomWords(model.bits(tap), step * 64 + 63)});
      }
    }
    return step % 17 == 0 ? 3 : 1;
  }

private:
  const TraceModelDescription &model;
};

} // namespace quorv::test

#endif
