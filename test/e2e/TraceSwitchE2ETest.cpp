//===- TraceSwitchE2ETest.cpp - The host's switch of the dump -------------===//

#include "TraceControlScenario.h"

#include "gtest/gtest.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace quorv::test;

namespace {

struct SwitchCase {
  const char *name;
  RunPlan plan;
  std::vector<Stretch> stretches;
  uint64_t lastTime = timeOf(Steps - 1);
};

// The file shows the full trace's waveform while the switch is on, every
// signal unknown from each switching off, and every value again from each
// switching on; calls that change nothing write nothing. Off and on at one
// step show the values there. Outside the window the switch writes nothing
// (a window that opens while it is off shows nothing until it is on), and
// before the file is open it is only kept.
TEST(TraceSwitch, FileIsTheFullTraceWhileSwitchedOn) {
  const SwitchCase cases[] = {
      {"off and on",
       {"", {{25, false}, {29, true}}},
       {{0, timeOf(25), true}, {timeOf(29), std::nullopt}}},
      {"many times, ending off",
       {"", {{3, false}, {7, true}, {12, false}, {13, true}, {40, false}}},
       {{0, timeOf(3), true},
        {timeOf(7), timeOf(12), true},
        {timeOf(13), timeOf(40), true}}},
      {"calls that change nothing",
       {"", {{4, true}, {9, false}, {10, false}, {20, true}, {21, true}}},
       {{0, timeOf(9), true}, {timeOf(20), std::nullopt}}},
      {"off at the first step and the last",
       {"", {{0, false}, {1, true}, {Steps - 1, false}}},
       {{0, timeOf(0), true}, {timeOf(1), timeOf(Steps - 1), true}}},
      {"inside a window, which closes while off",
       {";traceStart=200;traceStop=400",
        {{10, false}, {25, true}, {30, false}, {33, true}, {36, false}}},
       {{timeOf(25), timeOf(30), true}, {timeOf(33), timeOf(36), true}},
       timeOf(40)},
      {"on while the window opens",
       {";traceStart=200", {{10, false}, {15, true}}},
       {{timeOf(19), std::nullopt}}},
  };
  for (const TraceFormat &format : traceFormats()) {
    ScratchDirectory dir;
    ReadBack full = fullTrace(format, dir);
    for (const SwitchCase &c : cases) {
      SCOPED_TRACE(format.key + " " + c.name);
      std::string path = dir.file("switched" + format.suffix);
      ChildResult run = tracedRun(format, path, c.plan);
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_EQ(run.err, "");
      ReadBack switched = readBack(format, path);
      EXPECT_EQ(switched.error, "");
      EXPECT_EQ(show(switched.histories),
                show(restricted(full.histories, c.stretches, format.isFST())));
      EXPECT_EQ(lastStamp(format, switched.text), stampLine(c.lastTime));
    }
  }
}

/// The small model of the sections' exact text.
TraceModelDescription &switchModel() {
  static TraceModelDescription model(
      "sw", {{{"clk"}, 1}, {{"count"}, 4}, {{"z"}, 0}}, 8);
  return model;
}

/// Two steps, off, a step whose change is dropped, on, a step; and the
/// switch called before initialisation when `offFirst`.
int switchedRun(const std::string &args, bool offFirst) {
  TracedModel traced(switchModel(), args.c_str());
  if (offFirst)
    tavRuntimeSetTraceEnabled(traced.header, 0);
  traced.initialized();
  traced.record({0, {1}});
  traced.setTime(10);
  traced.eval();
  traced.setValue({1, {3}});
  traced.record({1, {3}});
  traced.setTime(20);
  traced.eval();
  tavRuntimeSetTraceEnabled(traced.header, 0);
  traced.record({0, {0}});
  traced.setTime(30);
  traced.eval();
  tavRuntimeSetTraceEnabled(traced.header, 1);
  traced.record({0, {1}});
  traced.setValue({0, {1}});
  traced.setTime(40);
  traced.eval();
  traced.remove();
  return traced.swaps == 0 ? 0 : 3;
}

const char *const SwitchHeader =
    "$version\n    Some cryptic TavRuntime magic\n$end\n"
    "$timescale 1fs $end\n"
    "$scope module sw $end\n"
    " $var wire 1 ! clk $end\n"
    " $var wire 4 \" count $end\n"
    " $var wire 0 # z $end\n"
    "$upscope $end\n"
    "$enddefinitions $end\n";

// The sections as IEEE 1364 writes them: a timestamp line unless the file
// ends with that time already, $dumpoff with every signal unknown (x for a
// bit, bx for a vector), $dumpon with every value from the storage. The
// value of clk set while the switch was off shows at the switching on.
TEST(TraceSwitch, SectionsAsWritten) {
  ScratchDirectory dir;
  std::string path = dir.file("sw.vcd");
  ChildResult run =
      runInChild([&] { return switchedRun("vcd;traceFile=" + path, false); });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(readWholeFile(path),
            std::string(SwitchHeader) +
                "#0\n0!\nb0000 \"\nb0 #\n"
                "#0\n1!\n#10\nb0011 \"\n#20\n"
                "$dumpoff\nx!\nbx \"\nbx #\n$end\n"
                "#30\n$dumpon\n0!\nb0011 \"\nb0 #\n$end\n1!\n#40\n#40\n");

  // Off before the file opens: the header alone until the switch is on.
  run = runInChild([&] { return switchedRun("vcd;traceFile=" + path, true); });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(readWholeFile(path),
            std::string(SwitchHeader) +
                "#30\n$dumpon\n0!\nb0011 \"\nb0 #\n$end\n1!\n#40\n#40\n");
}

/// Every value of `histories` that is unknown in all its bits as "x", as a
/// VCD file may write a vector's.
Histories withShortUnknowns(Histories histories) {
  for (auto &entry : histories)
    for (auto &change : entry.second.changes)
      if (change.second.find_first_not_of('x') == std::string::npos)
        change.second = "x";
  return histories;
}

// GTKWave's converters take the sections as IEEE 1364 means them: vcd2fst
// turns them into the FST writer library's dump-off and dump-on, fst2vcd
// writes them out again at the same times, with the same values; and an
// FST file written by the library reads back the same way.
TEST(TraceSwitch, ViewersReadTheSections) {
  if (std::string(QUORV_TAV_VCD2FST).empty() ||
      std::string(QUORV_TAV_FST2VCD).empty())
    GTEST_SKIP() << "gtkwave's vcd2fst and fst2vcd are not installed";
  ScratchDirectory dir;
  std::string vcd = dir.file("sw.vcd"), converted = dir.file("converted.fst");
  ASSERT_EQ(runInChild([&] {
              return switchedRun("vcd;traceFile=" + vcd, false);
            }).exitCode,
            0);
  ASSERT_EQ(
      std::system((shellQuoted(QUORV_TAV_VCD2FST) + " " + shellQuoted(vcd) +
                   " " + shellQuoted(converted) + " >/dev/null 2>&1")
                      .c_str()),
      0);
  std::vector<std::string> texts = {traceText({"fst", ".fst"}, converted)};
  if (QUORV_LIBFST_ENABLED) {
    std::string fst = dir.file("sw.fst");
    ASSERT_EQ(runInChild([&] {
                return switchedRun("fst;traceFile=" + fst, false);
              }).exitCode,
              0);
    texts.push_back(traceText({"fst", ".fst"}, fst));
  }
  std::string error;
  Histories ours = readVCD(readWholeFile(vcd), error);
  ASSERT_EQ(error, "");
  for (const std::string &text : texts) {
    size_t off = text.find("#20\n$dumpoff $end\n");
    size_t on = text.find("#30\n$dumpon $end\n");
    EXPECT_NE(off, std::string::npos) << text;
    EXPECT_NE(on, std::string::npos) << text;
    EXPECT_LT(off, on);
    Histories read = readVCD(text, error);
    EXPECT_EQ(error, "");
    // FST has no 0-bit signal: the converters make it one bit wide.
    for (auto *histories : {&ours, &read})
      histories->at("sw.z").width = 0;
    EXPECT_EQ(show(withShortUnknowns(read)), show(ours));
  }
}

} // namespace
