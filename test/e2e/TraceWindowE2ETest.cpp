//===- TraceWindowE2ETest.cpp - The trace's time window -------------------===//

#include "TraceControlScenario.h"

#include "gtest/gtest.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace quorv::test;

namespace {

// A window opening at each step of a stretch of two and a half buffers, and
// closing a few steps later: the windows open and close at steps first in a
// buffer, in mid-buffer and across a swap (a step's place is the same in
// every run up to its window's opening, since swaps outside the window
// hand the same array back). Each file holds the header, the opening
// step's timestamp line and the values at that step, the changes up to the
// closing step, and that step's timestamp line last.
TEST(TraceWindow, FileIsTheFullTraceWithinTheWindow) {
  for (const TraceFormat &format : traceFormats()) {
    SCOPED_TRACE(format.key);
    ScratchDirectory dir;
    ReadBack full = fullTrace(format, dir);
    std::vector<StepPlace> places =
        stepPlaces(tracedRun(format, dir.file("places" + format.suffix), {""}));
    ASSERT_EQ(places.size(), Steps);
    std::set<StepPlace> openedAt, closedAt;
    for (uint64_t open = 20; open < 32; ++open) {
      // Stops that fall on a step time and between two.
      uint64_t close = open + 2 + open % 7;
      uint64_t stop = timeOf(close - 1) + (open % 2 ? 5 : 0);
      // A start between two step times opens at the later one.
      uint64_t start = timeOf(open) - (open % 3 ? 0 : 4);
      SCOPED_TRACE("start " + std::to_string(start) + " stop " +
                   std::to_string(stop));
      openedAt.insert(places[open]);
      std::string path = dir.file("w" + std::to_string(open) + format.suffix);
      ChildResult run = tracedRun(format, path,
                                  {";traceStart=" + std::to_string(start) +
                                       "fs;traceStop=" + std::to_string(stop),
                                   {},
                                   {{open - 1, TavTraceWaiting},
                                    {open, TavTraceWriting},
                                    {close - 1, TavTraceWriting},
                                    {close, TavTraceComplete},
                                    {Steps - 1, TavTraceComplete}}});
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_EQ(run.err, "");
      ReadBack window = readBack(format, path);
      EXPECT_EQ(window.error, "");
      EXPECT_EQ(show(window.histories),
                show(restricted(full.histories, {{timeOf(open), timeOf(close)}},
                                format.isFST())));
      EXPECT_EQ(lastStamp(format, window.text), stampLine(timeOf(close)));
      // The steps after the opening write their records as the full run
      // does, into the buffer the opening step emptied.
      std::vector<StepPlace> windowPlaces = stepPlaces(run);
      ASSERT_EQ(windowPlaces.size(), Steps);
      closedAt.insert(windowPlaces[close]);
    }
    EXPECT_EQ(openedAt.size(), 3u);
    EXPECT_EQ(closedAt.size(), 3u);
  }
}

struct WindowCase {
  const char *name;
  RunPlan plan;
  /// What the file shows of the run.
  std::vector<Stretch> stretches;
  /// The time of its last line.
  uint64_t lastTime;
  /// The status after the last step.
  TavTraceState finalState;
};

// A window the run never reaches leaves the header and the time at
// deletion (FST keeps no time without a value: every signal is unknown
// there). One between two steps closes at the step after it, unopened. A
// start at or before the time at initialisation opens the window there, a
// later one at the first step at or after it, also when a step jumps past
// it. The units scale the digits.
TEST(TraceWindow, EdgesOfTheRun) {
  const WindowCase cases[] = {
      {"never reached",
       {";traceStart=1s"},
       {},
       timeOf(Steps - 1),
       TavTraceWaiting},
      {"between two steps",
       {";traceStart=215;traceStop=218"},
       {},
       timeOf(21),
       TavTraceComplete},
      {"from initialisation to a stop",
       {";traceStop=55fs"},
       {{0, timeOf(5)}},
       timeOf(5),
       TavTraceComplete},
      {"start before the time at initialisation",
       {";traceStart=40;traceStop=995", {}, {}, Steps, 400},
       {{0, 400 + timeOf(Steps - 1)}},
       400 + timeOf(Steps - 1),
       TavTraceComplete},
      {"start after the time at initialisation",
       {";traceStart=401", {}, {}, Steps, 400},
       {{400 + timeOf(0), std::nullopt}},
       400 + timeOf(Steps - 1),
       TavTraceWriting},
      {"stop at the last step's time",
       {";traceStart=0ns;traceStop=600"},
       {{0, std::nullopt}},
       timeOf(Steps - 1),
       TavTraceWriting},
  };
  for (const TraceFormat &format : traceFormats()) {
    ScratchDirectory dir;
    std::map<uint64_t, ReadBack> full = {{0, fullTrace(format, dir)},
                                         {400, fullTrace(format, dir, 400)}};
    for (const WindowCase &c : cases) {
      SCOPED_TRACE(format.key + " " + c.name);
      RunPlan plan = c.plan;
      plan.statusAfter[plan.steps - 1] = c.finalState;
      std::string path = dir.file(std::string(c.name) + format.suffix);
      ChildResult run = tracedRun(format, path, plan);
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_EQ(run.err, "");
      ReadBack window = readBack(format, path);
      EXPECT_EQ(window.error, "");
      std::vector<Stretch> shown = c.stretches;
      bool unshown = shown.empty();
      // FST: the unknown values of a file with none of its own.
      if (unshown && format.isFST())
        shown.push_back({c.lastTime, std::nullopt});
      Histories expected =
          restricted(full.at(plan.initTime).histories, shown, format.isFST());
      if (unshown && format.isFST())
        for (auto &entry : expected)
          entry.second.changes = {
              {c.lastTime, std::string(entry.second.width, 'x')}};
      EXPECT_EQ(show(window.histories), show(expected));
      EXPECT_EQ(lastStamp(format, window.text), stampLine(c.lastTime));
      if (unshown && !format.isFST()) {
        // The header alone, then the last line.
        std::string plain = full.at(0).text;
        std::string header =
            plain.substr(0, plain.find("$enddefinitions $end\n") + 21);
        EXPECT_EQ(window.text, header + stampLine(c.lastTime) + "\n");
      }
    }
  }
}

// Keys that cover the whole run and every name change no byte of the file:
// a start at or before the time at initialisation, a stop past the end,
// patterns and a depth that select every name, a limit above the size.
TEST(TraceWindow, KeysThatCoverEverythingChangeNothing) {
  const RunPlan plans[] = {
      {";traceStart=0"},
      {";traceStart=0fs;traceStop=18446744073709551615"},
      {";traceStart=400", {}, {}, Steps, 400},
      {";traceStart=0s;traceStop=1s", {}, {}, Steps, 400},
      {";traceScopes=**"},
      {";traceScopes=clk,core,corex,view"},
      {";traceScopes=*;traceDepth=4"},
      {";traceLimit=1G"},
  };
  for (const TraceFormat &format : traceFormats()) {
    ScratchDirectory dir;
    std::string plainAt0 = dir.file("plain0" + format.suffix),
                plainAt400 = dir.file("plain400" + format.suffix);
    ASSERT_EQ(tracedRun(format, plainAt0, {""}).exitCode, 0);
    ASSERT_EQ(tracedRun(format, plainAt400, {"", {}, {}, Steps, 400}).exitCode,
              0);
    for (const RunPlan &plan : plans) {
      SCOPED_TRACE(format.key + plan.args);
      std::string path = dir.file("covered" + format.suffix);
      ChildResult run = tracedRun(format, path, plan);
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_EQ(run.err, "");
      // FST: as fst2vcd writes it out, the date of its writing left out.
      std::string expected =
          traceText(format, plan.initTime ? plainAt400 : plainAt0);
      ASSERT_NE(expected, "");
      EXPECT_EQ(firstDifference(traceText(format, path), expected), "");
    }
  }
}

} // namespace
