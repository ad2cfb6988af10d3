//===- StressModel.h - A traced model driven like compiled code -*- C++ -*-===//
//
// Stands in for an instrumented compiled model: every evaluation writes a few
// records of random taps and values into the lent trace buffer, swapping
// whenever the next record would not fit, and advances the time by 10. Beside
// that it writes down, from its own knowledge of the file format, the VCD text
// its records must become, so the file can be compared as a whole.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_STRESSMODEL_H
#define QUORV_TAV_TEST_STRESSMODEL_H

#include "TraceModelDescription.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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

/// The file of a stress model up to and including its initial values, all
/// zero.
inline std::string stressModelFileStart() {
  return "$version\n"
         "    Some cryptic TavRuntime magic\n"
         "$end\n"
         "$timescale 1fs $end\n"
         "$scope module stress $end\n"
         " $var wire 1 ! clk $end\n"
         " $scope module core $end\n"
         "  $var wire 16 \" count $end\n"
         "  $var wire 70 # wide $end\n"
         " $upscope $end\n"
         "$upscope $end\n"
         "$enddefinitions $end\n"
         "#0\n"
         "0!\n"
         "b" +
         std::string(16, '0') + " \"\n" + "b" + std::string(70, '0') + " #\n";
}

/// Describes where two texts part, or returns "" when they are equal; keeps
/// failure messages short for files of many thousand lines.
inline std::string firstDifference(const std::string &expected,
                                   const std::string &actual) {
  if (expected == actual)
    return "";
  size_t at = 0;
  while (at < expected.size() && at < actual.size() &&
         expected[at] == actual[at])
    ++at;
  size_t line = 1 + std::count(expected.begin(), expected.begin() + at, '\n');
  auto around = [at](const std::string &text) {
    size_t from = at < 40 ? 0 : at - 40;
    return text.substr(from, 80);
  };
  return "texts part at byte " + std::to_string(at) + " (line " +
         std::to_string(line) + ") of " + std::to_string(expected.size()) +
         " expected / " + std::to_string(actual.size()) +
         " actual bytes\nexpected: ..." + around(expected) + "\nactual:   ..." +
         around(actual);
}

class StressModelDriver {
public:
  StressModelDriver(const TraceModelDescription &model, TavState *state,
                    uint64_t seed)
      : model(model), state(state), buffer(state->traceBuffer),
        random(seed | 1), expected(stressModelFileStart() + "#0\n") {}

  /// One evaluation: two or three records, then the time moves on. The
  /// host's evaluation call is to follow. `swap` hands the full buffer over
  /// and returns the next one.
  template <typename Swap> void evaluate(Swap &&swap) {
    unsigned numRecords = 2 + next() % 2;
    for (unsigned r = 0; r < numRecords; ++r) {
      size_t tap = next() % 3;
      uint64_t words[2] = {next(), next()};
      uint64_t recordWords =
          1 + TraceModelDescription::valueWords(model.bits(tap));
      if (state->traceBufferSize + recordWords >
          model.info.traceInfo->traceBufferCapacity) {
        buffer = swap();
        state->traceBufferSize = 0;
      }
      uint64_t *record = buffer + state->traceBufferSize;
      record[0] = tap;
      std::memcpy(record + 1, words, 8 * (recordWords - 1));
      state->traceBufferSize += static_cast<uint32_t>(recordWords);
      appendValueLine(tap, words);
    }
    time += 10;
    std::memcpy(storage(), &time, sizeof(time));
    expected += "#" + std::to_string(time) + "\n";
  }

  /// The text the whole file must hold once the instance is deleted.
  std::string expectedFile() const {
    return expected + "#" + std::to_string(time) + "\n";
  }

  unsigned char *storage() {
    return reinterpret_cast<unsigned char *>(state + 1);
  }

private:
  uint64_t next() {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    return random;
  }

  /// Bits above the width are random too: readers must ignore them.
  void appendValueLine(size_t tap, const uint64_t *words) {
    static const char codes[] = {'!', '"', '#'};
    uint32_t bits = model.bits(tap);
    if (bits != 1)
      expected += 'b';
    for (uint32_t i = bits; i-- > 0;)
      expected += (words[i / 64] >> (i % 64)) & 1 ? '1' : '0';
    if (bits != 1)
      expected += ' ';
    expected += codes[tap];
    expected += '\n';
  }

  const TraceModelDescription &model;
  TavState *state;
  uint64_t *buffer;
  uint64_t random;
  uint64_t time = 0;
  std::string expected;
};

} // namespace quorv::test

#endif
