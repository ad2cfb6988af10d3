//===- TraceControlE2ETest.cpp - Choosing what a trace holds --------------===//
//
// Runs of one model through the shared library with a time window, a host
// switch, a scope selection or a size limit, each compared with the full
// trace of the same run: the waveform of the restricted file must be
// exactly the full trace's restricted the same way. VCD files are read by
// the VCD reader of the tests, FST files as gtkwave's fst2vcd writes them
// out. Every run is a child of its own, so that its messages can be compared
// whole.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "DebugLines.h"
#include "ModelDriver.h"
#include "ScratchDirectory.h"
#include "Text.h"
#include "TraceEndsSupport.h"
#include "TraceModelDescription.h"
#include "VCDTraceReader.h"
#include "quorv/TavRuntime.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace quorv::test;

namespace {

/// Scalars and vectors of every record length, a 0-bit signal, a tap with
/// two names, nested scopes and a scope whose name extends another's.
std::vector<TapSpec> controlTaps() {
  return {{{"clk"}, 1},
          {{"core/count", "view/count"}, 8},
          {{"core/alu/word"}, 64},
          {{"core/alu/wide"}, 65},
          {{"core/strobe"}, 0},
          {{"corex/a"}, 4},
          {{"core/alu/deep/big"}, 100}};
}

constexpr uint64_t Capacity = 16;
constexpr uint64_t Steps = 60;

/// The time of step `step`'s evaluation call.
uint64_t timeOf(uint64_t step) { return 10 * (step + 1); }

std::vector<uint64_t> valueOf(uint32_t bits, uint64_t step, size_t tap) {
  std::vector<uint64_t> words(TraceModelDescription::valueWords(bits));
  uint64_t x = step * 0x9e3779b97f4a7c15ULL + tap * 0xbf58476d1ce4e5b9ULL;
  for (uint64_t &word : words) {
    x = (x ^ (x >> 29)) * 0x94d049bb133111ebULL + 1;
    word = x;
  }
  return words;
}

/// Where the records of a step stand among the buffers.
enum class StepPlace {
  /// All in one buffer, after the records of the step before.
  MidBuffer,
  /// First in a buffer: the model swapped before the step's first record.
  FirstInABuffer,
  /// Across a swap between two of the step's records.
  AcrossASwap,
};

/// Step `step`, at `timeOf(step)` after `startTime`: tap t changes when
/// t + 1 divides it, the clock every step, and every 11th step changes
/// nothing. Also stores each value, so the storage holds what the records
/// say.
StepPlace writeStep(TracedModel &traced, uint64_t step, uint64_t startTime) {
  unsigned swapsBefore = traced.swaps, swapsAtFirst = traced.swaps;
  bool first = true;
  if (step % 11 != 10) {
    for (size_t tap = 0; tap < traced.model.numTaps(); ++tap) {
      if (step % (tap + 1) != 0)
        continue;
      Change change{tap, valueOf(traced.model.bits(tap), step, tap)};
      if (tap == 0)
        change.words[0] = step & 1;
      traced.setValue(change);
      traced.record(change);
      if (first)
        swapsAtFirst = traced.swaps;
      first = false;
    }
  }
  traced.setTime(startTime + timeOf(step));
  traced.eval();
  return traced.swaps != swapsAtFirst  ? StepPlace::AcrossASwap
         : swapsAtFirst != swapsBefore ? StepPlace::FirstInABuffer
                                       : StepPlace::MidBuffer;
}

/// How a run ends: the instance deleted; exit() with it alive; or, once
/// the lent buffer is handed over, a fatal error of another instance.
enum class RunEnd { Delete, Exit, Fatal };

/// One run: the argument string after "<format>;traceFile=<path>", the
/// host's switch calls after the evaluation of a step, the status the host
/// must see after a step, and the time at initialisation, by which every
/// step's time is later too.
struct RunPlan {
  std::string args;
  std::map<uint64_t, bool> switchAfter = {};
  std::map<uint64_t, TavTraceState> statusAfter = {};
  uint64_t steps = Steps;
  uint64_t initTime = 0;
  /// Flush the trace after the last step, before its status.
  bool flushAtEnd = false;
  RunEnd end = RunEnd::Delete;
  /// Flush the trace after this step, before its status; the file is
  /// copied to the path with ".before" appended before the flush, and with
  /// ".flushed" appended after it.
  std::optional<uint64_t> flushAfter = std::nullopt;
};

/// Runs `plan` in a child, tracing to `path`; exit code 0 when every
/// status was as planned, 3 otherwise. Prints the StepPlace of every step,
/// one number a line, among the instance's debug lines.
ChildResult tracedRun(const TraceFormat &format, const std::string &path,
                      const RunPlan &plan) {
  return runInChild([&] {
    TraceModelDescription model("ctl", controlTaps(), Capacity);
    std::string args = format.args(path) + plan.args;
    TracedModel traced(model, args.c_str());
    for (size_t tap = 0; tap < model.numTaps(); ++tap)
      traced.setValue({tap, valueOf(model.bits(tap), 1000, tap)});
    traced.setTime(plan.initTime);
    traced.initialized();
    int result = 0;
    for (uint64_t step = 0; step < plan.steps; ++step) {
      std::printf("%d\n", int(writeStep(traced, step, plan.initTime)));
      auto toggle = plan.switchAfter.find(step);
      if (toggle != plan.switchAfter.end())
        tavRuntimeSetTraceEnabled(traced.header, toggle->second);
      if (plan.flushAtEnd && step + 1 == plan.steps)
        tavRuntimeFlushTrace(traced.header);
      if (plan.flushAfter == step) {
        namespace fs = std::filesystem;
        fs::copy_file(path, path + ".before",
                      fs::copy_options::overwrite_existing);
        tavRuntimeFlushTrace(traced.header);
        fs::copy_file(path, path + ".flushed",
                      fs::copy_options::overwrite_existing);
      }
      auto wanted = plan.statusAfter.find(step);
      if (wanted != plan.statusAfter.end()) {
        TavTraceStatus status;
        tavRuntimeGetTraceStatus(traced.header, &status);
        if (status.state != uint32_t(wanted->second))
          result = 3;
      }
    }
    switch (plan.end) {
    case RunEnd::Delete:
      traced.remove();
      break;
    case RunEnd::Exit:
      std::fflush(stdout);
      std::exit(result);
    case RunEnd::Fatal: {
      if (traced.header->traceBufferSize != 0)
        traced.swap();
      static const TavRuntimeModelInfo plain = {TAV_RUNTIME_API_VERSION, 8,
                                                "plain", nullptr};
      const TavRuntimeAPICallbacks *api =
          quorv::tav::runtime::getTavRuntimeAPICallbacks();
      api->swapTraceBuffer(api->allocInstance(&plain, nullptr));
      break;
    }
    }
    return result;
  });
}

/// A stretch of the run that a file shows: from the step at `from` up to
/// (not including) the time `to`, or to the end; `dumpOffAtEnd` when the
/// host's switch ends it.
struct Stretch {
  uint64_t from;
  std::optional<uint64_t> to;
  bool dumpOffAtEnd = false;
};

using Histories = std::map<std::string, SignalHistory>;

/// How the VCD reader adds a value at a time: only the last value of a
/// time counts, and a value equal to the one before is no change.
void addValue(SignalHistory &history, uint64_t time, const std::string &value) {
  auto &changes = history.changes;
  if (!changes.empty() && changes.back().first == time)
    changes.pop_back();
  if (changes.empty() || changes.back().second != value)
    changes.emplace_back(time, value);
}

/// The value of `history` once the changes at `time` are made.
std::string valueAt(const SignalHistory &history, uint64_t time) {
  std::string value = "x";
  for (const auto &[at, changed] : history.changes)
    if (at <= time)
      value = changed;
  return value;
}

/// The full trace's waveform as a file that shows only `stretches` holds
/// it: each begins with every value as it is at its first step, and a dump
/// turned off shows unknown values (VCD: "x"; FST, read back: one x a bit).
Histories restricted(const Histories &full, const std::vector<Stretch> &parts,
                     bool fst) {
  Histories result;
  for (const auto &[name, history] : full) {
    SignalHistory &shown = result[name];
    shown.width = history.width;
    for (const Stretch &part : parts) {
      addValue(shown, part.from, valueAt(history, part.from));
      for (const auto &[time, value] : history.changes)
        if (time > part.from && (!part.to || time < *part.to))
          addValue(shown, time, value);
      if (part.dumpOffAtEnd)
        addValue(shown, *part.to,
                 fst ? std::string(history.width, 'x') : std::string("x"));
    }
  }
  return result;
}

std::string show(const Histories &histories) {
  std::ostringstream text;
  for (const auto &[name, history] : histories) {
    text << name << " [" << history.width << "]";
    for (const auto &[time, value] : history.changes)
      text << " " << time << ":" << value;
    text << "\n";
  }
  return text.str();
}

/// The file's text as VCD and the waveform in it.
struct ReadBack {
  std::string text;
  Histories histories;
  std::string error;
};

ReadBack readBack(const TraceFormat &format, const std::string &path) {
  ReadBack result;
  result.text = traceText(format, path);
  result.histories = readVCD(result.text, result.error);
  return result;
}

/// The last line of a file's text that is a timestamp, without its
/// newline: in a VCD file its last line (fst2vcd writes values after it).
std::string lastStamp(const TraceFormat &format, const std::string &text) {
  size_t start = text.rfind("\n#") + 1;
  if (start == 0 ||
      (!format.isFST() && text.find('\n', start) + 1 != text.size()))
    return "<no last timestamp line>";
  return text.substr(start, text.find('\n', start) - start);
}

std::string stampLine(uint64_t time) { return "#" + std::to_string(time); }

/// The full trace of the run, read back.
ReadBack fullTrace(const TraceFormat &format, const ScratchDirectory &dir,
                   uint64_t initTime = 0) {
  std::string path =
      dir.file("full" + std::to_string(initTime) + format.suffix);
  ChildResult run = tracedRun(format, path, {"", {}, {}, Steps, initTime});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  ReadBack full = readBack(format, path);
  EXPECT_EQ(full.error, "");
  return full;
}

/// The StepPlace of every step of `run`, which printed them.
std::vector<StepPlace> stepPlaces(const ChildResult &run) {
  std::vector<StepPlace> places;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line.find_first_not_of("0123456789") == line.npos)
      places.push_back(StepPlace(std::stoi(line)));
  return places;
}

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

/// The VCD file's header of the control model with `declarations` in its
/// scope; up to and including "$enddefinitions $end".
std::string controlHeader(const std::string &declarations) {
  return "$version\n    Some cryptic TavRuntime magic\n$end\n"
         "$timescale 1fs $end\n"
         "$scope module ctl $end\n" +
         declarations + "$upscope $end\n$enddefinitions $end\n";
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

struct ScopeCase {
  std::string args;
  /// The declarations in the model's scope.
  std::string declarations;
};

// Only the chosen names are declared, under the identifier codes of the
// full trace, and no scope that holds none of them; the values and changes
// are those of the taps traced, the records of the others skipped (the
// reader refuses a value of an undeclared code).
TEST(TraceScopes, ChosenNamesWithTheFullTracesWaveform) {
  const ScopeCase cases[] = {
      {"traceScopes=core", " $scope module core $end\n"
                           "  $scope module alu $end\n"
                           "   $scope module deep $end\n"
                           "    $var wire 100 ' big $end\n"
                           "   $upscope $end\n"
                           "   $var wire 65 $ wide $end\n"
                           "   $var wire 64 # word $end\n"
                           "  $upscope $end\n"
                           "  $var wire 8 \" count $end\n"
                           "  $var wire 0 % strobe $end\n"
                           " $upscope $end\n"},
      {"traceScopes=core/*/word", " $scope module core $end\n"
                                  "  $scope module alu $end\n"
                                  "   $var wire 64 # word $end\n"
                                  "  $upscope $end\n"
                                  " $upscope $end\n"},
      {"traceScopes=**/count", " $scope module core $end\n"
                               "  $var wire 8 \" count $end\n"
                               " $upscope $end\n"
                               " $scope module view $end\n"
                               "  $var wire 8 \" count $end\n"
                               " $upscope $end\n"},
      {"traceScopes=view", " $scope module view $end\n"
                           "  $var wire 8 \" count $end\n"
                           " $upscope $end\n"},
      {"traceScopes=corex,clk", " $var wire 1 ! clk $end\n"
                                " $scope module corex $end\n"
                                "  $var wire 4 & a $end\n"
                                " $upscope $end\n"},
      {"traceDepth=1", " $var wire 1 ! clk $end\n"},
      {"traceDepth=2", " $var wire 1 ! clk $end\n"
                       " $scope module core $end\n"
                       "  $var wire 8 \" count $end\n"
                       "  $var wire 0 % strobe $end\n"
                       " $upscope $end\n"
                       " $scope module corex $end\n"
                       "  $var wire 4 & a $end\n"
                       " $upscope $end\n"
                       " $scope module view $end\n"
                       "  $var wire 8 \" count $end\n"
                       " $upscope $end\n"},
      {"traceScopes=core;traceDepth=3", " $scope module core $end\n"
                                        "  $scope module alu $end\n"
                                        "   $var wire 65 $ wide $end\n"
                                        "   $var wire 64 # word $end\n"
                                        "  $upscope $end\n"
                                        "  $var wire 8 \" count $end\n"
                                        "  $var wire 0 % strobe $end\n"
                                        " $upscope $end\n"},
      {"traceScopes=nothing", ""},
  };
  for (const TraceFormat &format : traceFormats()) {
    ScratchDirectory dir;
    ReadBack full = fullTrace(format, dir);
    for (const ScopeCase &c : cases) {
      SCOPED_TRACE(format.key + " " + c.args);
      // FST keeps no file without a variable.
      if (format.isFST() && c.declarations.empty())
        continue;
      std::string path = dir.file("scopes" + format.suffix);
      ChildResult run = tracedRun(format, path, {";" + c.args});
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_EQ(run.err, "");
      ReadBack chosen = readBack(format, path);
      EXPECT_EQ(chosen.error, "");
      if (!format.isFST()) {
        std::string header = controlHeader(c.declarations);
        EXPECT_EQ(chosen.text.substr(0, header.size()), header);
      }
      Histories expected;
      for (const auto &[name, history] : chosen.histories)
        if (full.histories.count(name))
          expected[name] = full.histories.at(name);
      EXPECT_EQ(show(chosen.histories), show(expected));
      size_t declared = 0;
      for (size_t at = c.declarations.find("$var"); at != std::string::npos;
           at = c.declarations.find("$var", at + 1))
        ++declared;
      EXPECT_EQ(chosen.histories.size(), declared);
    }
  }
}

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

/// Where the timestamp lines of a VCD text start, after its header.
std::vector<size_t> stampStarts(const std::string &text) {
  std::vector<size_t> starts;
  size_t at = text.find("$enddefinitions $end\n") + 21;
  for (; at < text.size(); at = text.find('\n', at) + 1)
    if (text[at] == '#')
      starts.push_back(at);
  return starts;
}

/// The time of the timestamp line at `at` of `text`.
uint64_t stampTimeAt(const std::string &text, size_t at) {
  return std::stoull(text.substr(at + 1, text.find('\n', at) - at - 1));
}

struct LimitBase {
  const char *name;
  RunPlan plan;
  /// Also every byte count within the steps whose records were swapped out
  /// in the middle.
  bool everyByteAcrossSwaps;
  /// The window closes before the last step.
  bool closesEarly = false;
};

// The file keeps whole steps (a timestamp line and the lines up to the
// next one) for as long as they fit: it is the full file cut right before
// the first timestamp line whose step would take it past the limit, or
// after a header that alone is larger. A step whose records were swapped
// out in the middle is cut back as a whole, also when the part that fits
// was written before; and the final line at deletion counts as any other.
// The warning comes once, with the time of the first step left out; after
// a flush the host sees the trace complete once the limit is reached.
TEST(TraceLimit, WholeStepsAtExactByteCounts) {
  const LimitBase bases[] = {
      {"full", {""}, true},
      {"window", {";traceStart=195;traceStop=450"}, false, true},
      {"switched", {"", {{12, false}, {16, true}}}, false},
  };
  TraceFormat vcd{"vcd", ".vcd"};
  ScratchDirectory dir;
  std::vector<StepPlace> places =
      stepPlaces(tracedRun(vcd, dir.file("places.vcd"), {""}));
  for (const LimitBase &base : bases) {
    SCOPED_TRACE(base.name);
    std::string basePath = dir.file(std::string(base.name) + ".vcd");
    ASSERT_EQ(tracedRun(vcd, basePath, base.plan).exitCode, 0);
    std::string whole = readWholeFile(basePath);
    std::vector<size_t> stamps = stampStarts(whole);
    size_t headerEnd = whole.find("$enddefinitions $end\n") + 21;
    size_t finalLine = stamps.back();
    std::set<uint64_t> limits = {0,
                                 headerEnd - 1,
                                 headerEnd,
                                 headerEnd + 1,
                                 whole.size() - 1,
                                 whole.size(),
                                 whole.size() + 1,
                                 1024};
    for (size_t i = 0; i < stamps.size(); i += 5)
      for (size_t at : {stamps[i] - 1, stamps[i], stamps[i] + 1})
        limits.insert(at);
    if (base.everyByteAcrossSwaps) {
      // The records of step k follow the timestamp line of step k - 1.
      unsigned covered = 0;
      for (uint64_t step = 30; step < Steps && covered < 3; ++step) {
        if (places[step] != StepPlace::AcrossASwap)
          continue;
        size_t from = whole.find("\n" + stampLine(timeOf(step - 1)) + "\n");
        ASSERT_NE(from, std::string::npos);
        size_t to = whole.find("\n#", from + 1);
        for (size_t at = from; at <= to + 2; ++at)
          limits.insert(at);
        ++covered;
      }
      EXPECT_EQ(covered, 3u);
    }
    for (uint64_t limit : limits) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      size_t kept = headerEnd;
      for (size_t at : stamps)
        if (at <= limit)
          kept = at;
      if (limit >= whole.size())
        kept = whole.size();
      std::string path = dir.file("limited.vcd");
      RunPlan plan = base.plan;
      plan.args += ";traceLimit=" +
                   (limit == 1024 ? std::string("1K") : std::to_string(limit));
      plan.flushAtEnd = true;
      plan.statusAfter[Steps - 1] = kept < finalLine || base.closesEarly
                                        ? TavTraceComplete
                                        : TavTraceWriting;
      ChildResult run = tracedRun(vcd, path, plan);
      EXPECT_EQ(run.exitCode, 0);
      std::string warning;
      if (kept < whole.size()) {
        size_t next = *std::lower_bound(stamps.begin(), stamps.end(), kept);
        warning = "[TavRuntime] WARNING: Trace file \"" + path +
                  "\" reached its size limit of " + std::to_string(limit) +
                  " bytes at time " + std::to_string(stampTimeAt(whole, next)) +
                  "; the rest of the run is not traced.\n";
      }
      EXPECT_EQ(run.err, warning);
      std::string text = readWholeFile(path);
      EXPECT_EQ(text.size(), kept);
      EXPECT_EQ(firstDifference(text, whole.substr(0, kept)), "");
    }
  }
}

struct ArgumentCase {
  std::string args;
  /// What the allocation warns, the "[TavRuntime] WARNING: " left out.
  std::vector<std::string> warnings;
  /// What the file shows of the run.
  std::vector<Stretch> stretches = {{0, std::nullopt}};
};

const std::string TimeWhat =
    "a time such as 100ns: digits and an optional unit fs, ps, ns, us, ms or "
    "s, at most 18446744073709551615fs";

// A key one slip away from one of ours, or ours in another case, is warned
// about once at allocation and kept; an invalid value is warned about and
// its key does nothing; keys of the model compiler's own stay silent.
TEST(TraceArguments, WarnedAboutAtAllocation) {
  const ArgumentCase cases[] = {
      {";tracestart=300",
       {"Unknown runtime argument \"tracestart\" (did you "
        "mean \"traceStart\"?)"}},
      {";traceLimt=1K;myCompilerKey=3;vcdd",
       {"Unknown runtime argument \"traceLimt\" (did you mean "
        "\"traceLimit\"?)",
        "Unknown runtime argument \"vcdd\" (did you mean \"vcd\"?)"}},
      {";traceStart=3xs",
       {"Invalid value \"3xs\" for key \"traceStart\" (" + TimeWhat +
        "), ignoring it"}},
      {";traceStart=300;traceStop=200",
       {"Invalid value \"200\" for key \"traceStop\" (a time no earlier than "
        "traceStart), ignoring it"},
       {{timeOf(29), std::nullopt}}},
      {";traceDepth=0",
       {"Invalid value \"0\" for key \"traceDepth\" (a whole number of 1 or "
        "more), ignoring it"}},
      {";traceScopes=core,,view",
       {"Invalid value \"core,,view\" for key \"traceScopes\" (a "
        "comma-separated list of scope patterns such as core,**/alu, none "
        "empty), ignoring it"}},
      {";traceLimit",
       {"Missing value for key \"traceLimit\" (a size such as 64M: digits and "
        "an optional suffix K, M or G, at most 18446744073709551615 bytes), "
        "ignoring it"}},
  };
  for (const TraceFormat &format : traceFormats()) {
    ScratchDirectory dir;
    ReadBack full = fullTrace(format, dir);
    for (const ArgumentCase &c : cases) {
      SCOPED_TRACE(format.key + c.args);
      std::string path = dir.file("args" + format.suffix);
      ChildResult run = tracedRun(format, path, {c.args});
      EXPECT_EQ(run.exitCode, 0);
      std::string warnings;
      for (const std::string &warning : c.warnings)
        warnings += "[TavRuntime] WARNING: " + warning + "\n";
      EXPECT_EQ(run.err, warnings);
      ReadBack file = readBack(format, path);
      EXPECT_EQ(show(file.histories),
                show(restricted(full.histories, c.stretches, format.isFST())));
    }
  }
}

// "debug" lists the new keys like every other, in byte order, after the
// warnings.
TEST(TraceArguments, DebugListsTheKeys) {
  ScratchDirectory dir;
  std::string args = "vcd;debug;traceFile=" + dir.file("t.vcd") +
                     ";traceStart=1ns;traceScope=core;traceLimit=64M";
  ChildResult run = runInChild([&] {
    TraceModelDescription model("ctl", controlTaps(), Capacity);
    tavRuntimeDeleteInstance(
        tavRuntimeAllocateInstance(&model.info, args.c_str()));
  });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "[TavRuntime] WARNING: Unknown runtime argument "
                     "\"traceScope\" (did you mean \"traceScopes\"?)\n");
  EXPECT_EQ(run.out, allocationLines(
                         0, args,
                         {"debug", "traceFile = \"" + dir.file("t.vcd") + "\"",
                          "traceLimit = \"64M\"", "traceScope = \"core\"",
                          "traceStart = \"1ns\"", "vcd"},
                         "ctl", true) +
                         deletionLine(0, "ctl", 0));
}

} // namespace

/// What the debug line of each write of a recorded file tells: where the
/// file begins and how much of the run it shows, in fs. The lines must be
/// exactly the runtime's, for the file at `path`.
struct RecordedWrite {
  uint64_t from;
  uint64_t length;
};

std::vector<RecordedWrite> recordedWrites(const ChildResult &run,
                                          const std::string &path) {
  std::vector<RecordedWrite> writes;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    unsigned long long length = 0, from = 0;
    if (std::sscanf(line.c_str(),
                    "[TavRuntime] Wrote the last %llu fs of the run (from "
                    "%llu fs)",
                    &length, &from) != 2)
      continue;
    EXPECT_EQ(line, "[TavRuntime] Wrote the last " + std::to_string(length) +
                        " fs of the run (from " + std::to_string(from) +
                        " fs) to trace file \"" + path + "\"");
    writes.push_back({from, length});
  }
  return writes;
}

/// Where the buffers that a recorder keeps begin in a run of `plan` whose
/// window opens at `opensAt`: the opening, every switching on and off, a
/// flush, and the step before the first record of each buffer handed over
/// while records are kept.
std::set<uint64_t> keptBufferStarts(const RunPlan &plan,
                                    const std::vector<StepPlace> &places,
                                    uint64_t opensAt) {
  std::set<uint64_t> starts = {opensAt};
  bool on = true;
  for (uint64_t step = 0; step < places.size(); ++step) {
    uint64_t before = step == 0 ? 0 : timeOf(step - 1);
    auto toggle = plan.switchAfter.find(step - 1);
    if (step > 0 && toggle != plan.switchAfter.end() && toggle->second != on) {
      on = toggle->second;
      starts.insert(before);
    }
    if (on && before >= opensAt && places[step] != StepPlace::MidBuffer)
      starts.insert(before);
  }
  if (plan.flushAfter)
    starts.insert(timeOf(*plan.flushAfter));
  return starts;
}

/// The start of a file ending at `end` that holds at least `duration`: the
/// latest buffer start at or before end - duration, or the first one.
uint64_t expectedStart(const std::set<uint64_t> &starts, uint64_t end,
                       uint64_t duration) {
  uint64_t start = *starts.begin();
  for (uint64_t at : starts)
    if (at <= end && end - at >= duration)
      start = at;
  return start;
}

/// The parts of the run from `from` up to (not including) `to` that a file
/// shows, cut by the host's switch of `plan`.
std::vector<Stretch> shownFrom(uint64_t from, std::optional<uint64_t> to,
                               const RunPlan &plan) {
  std::vector<Stretch> parts;
  bool on = true, reached = false;
  for (const auto &[step, enabled] : plan.switchAfter) {
    if (enabled == on)
      continue;
    uint64_t time = timeOf(step);
    if (time >= from && !reached) {
      reached = true;
      if (on)
        parts.push_back({from, to});
    }
    on = enabled;
    if (time < from)
      continue;
    if (on) {
      parts.push_back({time, to});
    } else {
      parts.back().to = time;
      parts.back().dumpOffAtEnd = true;
    }
  }
  if (!reached && on)
    parts.push_back({from, to});
  return parts;
}

struct KeepCase {
  const char *name;
  RunPlan plan;
  uint64_t duration;
  /// The time of the file's last step; the window's close (the file then
  /// shows the run up to it), or the last step's.
  uint64_t end = timeOf(Steps - 1);
  std::optional<uint64_t> closesAt = std::nullopt;
  uint64_t opensAt = 0;
  /// Only the names under this scope are traced; otherwise every name.
  std::string scope = "";
  /// The memory let records go: the file shows less than the duration.
  bool shortOfMemory = false;
};

const char *const FatalMessage =
    "[TavRuntime] Internal Error: swapTraceBuffer called on model without "
    "trace instrumentation\n";

// While the run goes on the file holds the header alone, the status says
// the trace is being written, and at each write (the end, however it comes,
// or a flush) the file is whole: it begins at the latest start of a buffer
// that leaves at least the duration to the end (the first one in a shorter
// run), and from there on shows exactly the full trace's waveform, the
// switch's sections and the selection included. A flush writes the file up
// to its step and the recording goes on; the end then writes it again. The
// memory bound lets the oldest buffers go: the file shows less, and says
// so. A window's close ends the file there. A size limit does not apply.
TEST(TraceKeep, FileIsTheLastStretchOfTheFullTrace) {
  const std::map<uint64_t, TavTraceState> writing = {
      {10, TavTraceWriting}, {Steps - 1, TavTraceWriting}};
  const KeepCase cases[] = {
      {"deleted", {";traceKeep=150", {}, writing}, 150},
      {"exit",
       {";traceKeep=150", {}, writing, Steps, 0, false, RunEnd::Exit},
       150},
      {"fatal error",
       {";traceKeep=150", {}, writing, Steps, 0, false, RunEnd::Fatal},
       150},
      {"flushed, then more steps",
       {";traceKeep=150",
        {},
        {{40, TavTraceWriting}, {Steps - 1, TavTraceWriting}},
        Steps,
        0,
        false,
        RunEnd::Delete,
        40},
       150},
      {"run shorter than the duration",
       {";traceKeep=1ms", {}, writing},
       uint64_t(1000) * 1000 * 1000 * 1000},
      {"duration shorter than a buffer", {";traceKeep=1", {}, writing}, 1},
      {"a size limit, which does not apply",
       {";traceKeep=150;traceLimit=100", {}, writing},
       150},
      {"memory bound",
       {";traceKeep=300;traceKeepMemory=1K", {}, writing},
       300,
       timeOf(Steps - 1),
       std::nullopt,
       0,
       "",
       true},
      {"memory below a buffer",
       {";traceKeep=300;traceKeepMemory=64", {}, writing},
       300,
       timeOf(Steps - 1),
       std::nullopt,
       0,
       "",
       true},
      {"scopes",
       {";traceKeep=150;traceScopes=core", {}, writing},
       150,
       timeOf(Steps - 1),
       std::nullopt,
       0,
       "core"},
      {"switched off and on",
       {";traceKeep=300", {{35, false}, {45, true}}},
       300},
      {"switched on in the last stretch",
       {";traceKeep=50", {{10, false}, {50, true}}},
       50},
      {"switched off through the last stretch",
       {";traceKeep=50", {{40, false}}},
       50},
      {"window opened less than the duration before the end",
       {";traceStart=500;traceKeep=300"},
       300,
       timeOf(Steps - 1),
       std::nullopt,
       timeOf(49)},
      {"window",
       {";traceStart=200;traceStop=400;traceKeep=100",
        {},
        {{18, TavTraceWaiting}, {30, TavTraceWriting}, {40, TavTraceComplete}}},
       100,
       timeOf(40),
       timeOf(40),
       timeOf(19)},
  };
  for (const TraceFormat &format : traceFormats()) {
    ScratchDirectory dir;
    ReadBack full = fullTrace(format, dir);
    for (const KeepCase &c : cases) {
      SCOPED_TRACE(format.key + " " + c.name);
      std::string path = dir.file(std::string(c.name) + format.suffix);
      RunPlan plan = c.plan;
      plan.args += ";debug";
      ChildResult run = tracedRun(format, path, plan);
      bool fatal = plan.end == RunEnd::Fatal;
      if (fatal)
        EXPECT_EQ(run.signal, SIGABRT);
      else
        EXPECT_EQ(run.exitCode, 0);
      std::vector<StepPlace> places = stepPlaces(run);
      std::vector<RecordedWrite> writes = recordedWrites(run, path);
      ASSERT_EQ(writes.size(), plan.flushAfter ? 2u : 1u);
      std::set<uint64_t> starts = keptBufferStarts(plan, places, c.opensAt);

      // Each file: its start, its last line and its waveform.
      auto check = [&](const std::string &file, const RecordedWrite &write,
                       uint64_t end, std::optional<uint64_t> to) {
        EXPECT_EQ(write.from + write.length, end);
        if (c.shortOfMemory) {
          EXPECT_LT(write.length, c.duration);
        } else if (c.scope.empty()) {
          EXPECT_EQ(write.from, expectedStart(starts, end, c.duration));
        } else {
          // A buffer without a record of a traced tap starts the stretch
          // kept at its last step.
          EXPECT_TRUE(write.from == c.opensAt || write.length >= c.duration);
          EXPECT_GE(write.from, expectedStart(starts, end, c.duration));
        }
        ReadBack kept = readBack(format, file);
        EXPECT_EQ(kept.error, "");
        EXPECT_EQ(lastStamp(format, kept.text), stampLine(end));
        Histories expected = restricted(
            full.histories, shownFrom(write.from, to, plan), format.isFST());
        if (!c.scope.empty())
          for (auto it = expected.begin(); it != expected.end();)
            it = it->first.rfind("ctl." + c.scope + ".", 0) == 0
                     ? std::next(it)
                     : expected.erase(it);
        EXPECT_EQ(show(kept.histories), show(expected));
      };
      if (plan.flushAfter) {
        // The records of the flush's step come with the next evaluation.
        uint64_t flushedAt = timeOf(*plan.flushAfter);
        check(path + ".flushed", writes[0], flushedAt, flushedAt);
        if (!format.isFST()) {
          std::string header = full.text.substr(
              0, full.text.find("$enddefinitions $end\n") + 21);
          EXPECT_EQ(readWholeFile(path + ".before"), header);
        }
      }
      check(path, writes.back(), c.end, c.closesAt);

      std::string err;
      if (fatal)
        err = FatalMessage;
      if (c.shortOfMemory)
        err = "[TavRuntime] WARNING: Trace file \"" + path +
              "\" holds the last " + std::to_string(writes.back().length) +
              " fs of the run, less than the " + std::to_string(c.duration) +
              " fs asked for by traceKeep; raise traceKeepMemory to keep "
              "more.\n";
      EXPECT_EQ(run.err, err);
    }
  }
}

// A model that writes records it cannot have written (a tap beyond its
// table) gets one error for the file, whether its buffers were kept, let
// go or only partly copied for a selection, and the file is still written
// whole and readable.
TEST(TraceKeep, MalformedBuffersGetOneError) {
  TraceModelDescription model("bad", {{{"clk"}, 1}, {{"other"}, 8}}, 4);
  for (const TraceFormat &format : traceFormats()) {
    for (const char *keys :
         {";traceKeep=25", ";traceKeep=25;traceScopes=clk", ";traceKeep=1s"}) {
      SCOPED_TRACE(format.key + keys);
      ScratchDirectory dir;
      std::string path = dir.file("bad" + format.suffix);
      ChildResult run = runInChild(
          [&] { return runBrokenModel(model, format.args(path) + keys, 8); });
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_EQ(run.err, "[TavRuntime] ERROR: Malformed trace buffer for " +
                             std::string(format.isFST() ? "FST" : "VCD") +
                             " trace file \"" + path +
                             "\": a record names tap 7 of 2; the rest of the "
                             "buffer is dropped.\n");
      ReadBack file = readBack(format, path);
      EXPECT_EQ(file.error, "");
      EXPECT_EQ(lastStamp(format, file.text), stampLine(80));
    }
  }
}
