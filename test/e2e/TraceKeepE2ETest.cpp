//===- TraceKeepE2ETest.cpp - The last stretch of a run, kept in memory ---===//

#include "TraceControlScenario.h"

#include "gtest/gtest.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace quorv::test;

namespace {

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

/// Whether the host's switch of `plan` is on at `time`.
bool switchedOnAt(const RunPlan &plan, uint64_t time) {
  bool on = true;
  for (const auto &[step, enabled] : plan.switchAfter)
    if (timeOf(step) <= time)
      on = enabled;
  return on;
}

/// The start of a file ending at `end` that holds at least `duration`: the
/// latest buffer start at or before end - duration, or the first one; but
/// end - duration itself where the switch was off from that start until
/// then.
uint64_t expectedStart(const std::set<uint64_t> &starts, uint64_t end,
                       uint64_t duration, const RunPlan &plan) {
  uint64_t start = *starts.begin();
  for (uint64_t at : starts)
    if (at <= end && end - at >= duration)
      start = at;
  if (end >= duration && start < end - duration && !switchedOnAt(plan, start) &&
      !switchedOnAt(plan, end - duration))
    return end - duration;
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
  // A file that begins with the dump off shows every signal unknown there.
  if (!switchedOnAt(plan, from) && (parts.empty() || parts[0].from > from))
    parts.insert(parts.begin(), {from, from, true});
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
      {"memory of one buffer",
       {";traceKeep=300;traceKeepMemory=448", {}, writing},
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
      {"switched off before the last stretch",
       {";traceKeep=20", {{10, false}, {58, true}}},
       20},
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
          EXPECT_EQ(write.from, expectedStart(starts, end, c.duration, plan));
        } else {
          // A buffer without a record of a traced tap starts the stretch
          // kept at its last step.
          EXPECT_TRUE(write.from == c.opensAt || write.length >= c.duration);
          EXPECT_GE(write.from, expectedStart(starts, end, c.duration, plan));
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

} // namespace
