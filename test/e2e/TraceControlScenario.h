//===- TraceControlScenario.h - Runs that restrict a trace ---*- C++ -*-===//
//
// One model run through the shared library with a time window, a host
// switch, a scope selection, a size limit or a kept stretch, and the full
// trace of the same run as the reference: the waveform of a restricted file
// must be exactly the full trace's restricted the same way. VCD files are
// read by the VCD reader of the tests, FST files as gtkwave's fst2vcd writes
// them out. Every run is a child of its own, so that its messages can be
// compared whole.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_TRACECONTROLSCENARIO_H
#define QUORV_TAV_TEST_TRACECONTROLSCENARIO_H

#include "ChildProcess.h"
#include "ModelDriver.h"
#include "ScratchDirectory.h"
#include "Text.h"
#include "TraceEndsSupport.h"
#include "TraceModelDescription.h"
#include "VCDTraceReader.h"
#include "quorv/TavRuntime.h"

#include "gtest/gtest.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorv::test {

/// Scalars and vectors of every record length, a 0-bit signal, a tap with
/// two names, nested scopes and a scope whose name extends another's.
inline std::vector<TapSpec> controlTaps() {
  return {{{"clk"}, 1},
          {{"core/count", "view/count"}, 8},
          {{"core/alu/word"}, 64},
          {{"core/alu/wide"}, 65},
          {{"core/strobe"}, 0},
          {{"corex/a"}, 4},
          {{"core/alu/deep/big"}, 100}};
}

inline constexpr uint64_t Capacity = 16;
inline constexpr uint64_t Steps = 60;

/// The time of step `step`'s evaluation call.
inline uint64_t timeOf(uint64_t step) { return 10 * (step + 1); }

inline std::vector<uint64_t> valueOf(uint32_t bits, uint64_t step, size_t tap) {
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
inline StepPlace writeStep(TracedModel &traced, uint64_t step,
                           uint64_t startTime) {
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
  /// The host's cuts of the trace after a step's evaluation and switch
  /// call: into the path given, or the next numbered piece.
  std::map<uint64_t, std::optional<std::string>> splitAfter = {};
};

/// Runs `plan` in a child, tracing to `path`; exit code 0 when every
/// status was as planned, 3 otherwise. Prints the StepPlace of every step,
/// one number a line, among the instance's debug lines.
inline ChildResult tracedRun(const TraceFormat &format, const std::string &path,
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
      auto split = plan.splitAfter.find(step);
      if (split != plan.splitAfter.end())
        tavRuntimeSplitTrace(traced.header,
                             split->second ? split->second->c_str() : nullptr);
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
inline void addValue(SignalHistory &history, uint64_t time,
                     const std::string &value) {
  auto &changes = history.changes;
  if (!changes.empty() && changes.back().first == time)
    changes.pop_back();
  if (changes.empty() || changes.back().second != value)
    changes.emplace_back(time, value);
}

/// The value of `history` once the changes at `time` are made.
inline std::string valueAt(const SignalHistory &history, uint64_t time) {
  std::string value = "x";
  for (const auto &[at, changed] : history.changes)
    if (at <= time)
      value = changed;
  return value;
}

/// The full trace's waveform as a file that shows only `stretches` holds
/// it: each begins with every value as it is at its first step, and a dump
/// turned off shows unknown values (VCD: "x"; FST, read back: one x a bit).
inline Histories restricted(const Histories &full,
                            const std::vector<Stretch> &parts, bool fst) {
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

inline std::string show(const Histories &histories) {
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

inline ReadBack readBack(const TraceFormat &format, const std::string &path) {
  ReadBack result;
  result.text = traceText(format, path);
  result.histories = readVCD(result.text, result.error);
  return result;
}

/// The last line of a file's text that is a timestamp, without its
/// newline: in a VCD file its last line (fst2vcd writes values after it).
inline std::string lastStamp(const TraceFormat &format,
                             const std::string &text) {
  size_t start = text.rfind("\n#") + 1;
  if (start == 0 ||
      (!format.isFST() && text.find('\n', start) + 1 != text.size()))
    return "<no last timestamp line>";
  return text.substr(start, text.find('\n', start) - start);
}

inline std::string stampLine(uint64_t time) {
  return "#" + std::to_string(time);
}

/// The full trace of the run, read back.
inline ReadBack fullTrace(const TraceFormat &format,
                          const ScratchDirectory &dir, uint64_t initTime = 0) {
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
inline std::vector<StepPlace> stepPlaces(const ChildResult &run) {
  std::vector<StepPlace> places;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line.find_first_not_of("0123456789") == line.npos)
      places.push_back(StepPlace(std::stoi(line)));
  return places;
}

} // namespace quorv::test

#endif
