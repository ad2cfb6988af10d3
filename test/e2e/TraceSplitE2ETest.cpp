//===- TraceSplitE2ETest.cpp - Traces written in pieces -------------------===//
//
// Each piece must be a whole trace file of its own, and the pieces of a run,
// read and laid end to end, must hold the waveform of the same run written
// as one file.
//
//===----------------------------------------------------------------------===//

#include "TraceControlScenario.h"

#include "gtest/gtest.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace quorv::test;

namespace {

/// `path` with ".k" before its extension, as the runtime numbers pieces.
std::string numbered(const std::string &path, uint64_t k) {
  size_t dot = path.rfind('.');
  return path.substr(0, dot) + "." + std::to_string(k) + path.substr(dot);
}

/// The numbered pieces of `path` that exist, from `first` on, in order.
std::vector<std::string> numberedPieces(const std::string &path,
                                        uint64_t first = 1) {
  std::vector<std::string> pieces;
  for (uint64_t k = first; std::filesystem::exists(numbered(path, k)); ++k)
    pieces.push_back(numbered(path, k));
  return pieces;
}

/// The texts of `pieces` as one VCD text: the first whole, the others from
/// the line after their definitions on. Each piece must be a whole file:
/// its header, then values, ending with a timestamp line (but the last,
/// when a size limit `limited` it), and one that vcd2fst or fst2vcd reads.
std::string joined(const TraceFormat &format,
                   const std::vector<std::string> &pieces,
                   bool limited = false) {
  std::string all;
  for (const std::string &piece : pieces) {
    SCOPED_TRACE(piece);
    std::string text = traceText(format, piece);
    std::string error;
    readVCD(text, error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(text.rfind("$version", 0), 0u) << text;
    if (!limited || &piece != &pieces.back()) {
      EXPECT_NE(lastStamp(format, text), "<no last timestamp line>") << text;
    }
    if (!format.isFST() && !std::string(QUORV_TAV_VCD2FST).empty()) {
      // A reader we did not write takes each piece on its own too.
      std::string converted = piece + ".fst";
      EXPECT_EQ(std::system((shellQuoted(QUORV_TAV_VCD2FST) + " " +
                             shellQuoted(piece) + " " + shellQuoted(converted) +
                             " >/dev/null 2>&1")
                                .c_str()),
                0);
      std::filesystem::remove(converted);
    }
    if (all.empty()) {
      all = text;
      continue;
    }
    std::string definitions = "$enddefinitions $end\n";
    size_t body = text.find(definitions);
    EXPECT_NE(body, std::string::npos);
    all += text.substr(body + definitions.size());
  }
  return all;
}

std::string waveform(const std::string &text) {
  std::string error;
  Histories histories = readVCD(text, error);
  EXPECT_EQ(error, "");
  return show(histories);
}

struct SplitCase {
  const char *name;
  RunPlan plan;
  /// An FST file grows a block at a time, which these runs are too short to
  /// fill (FSTTraceSplitTest cuts by size in small blocks); and a piece that
  /// holds no value shows every signal unknown at its end.
  bool vcdOnly = false;
};

/// A run with the host's switch and cuts.
RunPlan withCuts(const std::string &args, std::map<uint64_t, bool> switches,
                 std::map<uint64_t, std::optional<std::string>> cuts) {
  RunPlan plan{args, std::move(switches)};
  plan.splitAfter = std::move(cuts);
  return plan;
}

/// The files of a run with the host's cuts of `plan` and no split size:
/// `path`, then the pieces the cuts name, numbered from 2.
std::vector<std::string> hostPieces(const std::string &path,
                                    const RunPlan &plan) {
  std::vector<std::string> pieces = {path};
  uint64_t next = 2;
  for (const auto &[step, named] : plan.splitAfter)
    pieces.push_back(named ? *named : numbered(path, next++));
  return pieces;
}

// Cuts by size at every step (a piece smaller than its header), in the
// middle of buffers and at swaps, and the host's cuts at each place a step
// can stand among the buffers, while switched off and around a window.
TEST(TraceSplit, PiecesJoinToTheTraceOfOneFile) {
  ScratchDirectory dir;
  TraceFormat vcd{"vcd", ".vcd"};
  std::vector<StepPlace> places =
      stepPlaces(tracedRun(vcd, dir.file("places.vcd"), {""}));
  std::map<StepPlace, uint64_t> stepAt;
  for (uint64_t step = 30; step < Steps; ++step)
    stepAt.emplace(places[step], step);
  ASSERT_EQ(stepAt.size(), 3u);
  for (const TraceFormat &format : traceFormats()) {
    SCOPED_TRACE(format.key);
    std::string base = dir.file("t" + format.suffix);
    std::string named = dir.file("named" + format.suffix);
    const SplitCase cases[] = {
        {"each step", {";traceSplit=1"}, true},
        {"by size", {";traceSplit=700"}, true},
        {"by size, switched",
         {";traceSplit=300", {{12, false}, {20, true}}},
         true},
        {"host", withCuts("", {},
                          {{stepAt[StepPlace::MidBuffer], std::nullopt},
                           {stepAt[StepPlace::FirstInABuffer], named},
                           {stepAt[StepPlace::AcrossASwap], std::nullopt}})},
        {"switched off",
         withCuts("", {{12, false}, {20, true}}, {{15, std::nullopt}})},
        {"in the window", withCuts(";traceStart=195;traceStop=450", {},
                                   {{25, std::nullopt}, {35, named}})},
        {"before the window",
         withCuts(";traceStart=195;traceStop=450", {}, {{5, std::nullopt}}),
         true},
    };
    for (const SplitCase &split : cases) {
      if (split.vcdOnly && format.isFST())
        continue;
      SCOPED_TRACE(split.name);
      std::filesystem::remove_all(dir.path);
      std::filesystem::create_directories(dir.path);
      RunPlan whole = split.plan;
      whole.splitAfter.clear();
      size_t key = whole.args.find(";traceSplit=");
      if (key != std::string::npos)
        whole.args.erase(key, whole.args.find(';', key + 1) - key);
      std::string onePath = dir.file("one" + format.suffix);
      ChildResult one = tracedRun(format, onePath, whole);
      ASSERT_EQ(one.exitCode, 0);
      ChildResult run = tracedRun(format, base, split.plan);
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_EQ(run.err, "");
      std::vector<std::string> pieces;
      if (split.plan.splitAfter.empty()) {
        // Where a piece ends depends on how far the worker has got.
        pieces = numberedPieces(base);
        EXPECT_FALSE(std::filesystem::exists(base));
        EXPECT_GE(pieces.size(), 3u);
      } else {
        pieces = hostPieces(base, split.plan);
        EXPECT_EQ(filesIn(dir.path).size(), pieces.size() + 1);
      }
      EXPECT_EQ(waveform(joined(format, pieces)),
                waveform(traceText(format, onePath)));
    }
  }
}

/// The lines of `text` that hold one of `needles`, in order.
std::string linesWith(const std::string &text,
                      const std::vector<std::string> &needles) {
  std::istringstream lines(text);
  std::string kept;
  for (std::string line; std::getline(lines, line);)
    for (const std::string &needle : needles)
      if (line.find(needle) != std::string::npos) {
        kept += line + "\n";
        break;
      }
  return kept;
}

/// The numbers of the numbered pieces of `path` in its directory.
std::set<uint64_t> pieceNumbers(const std::string &path) {
  std::set<uint64_t> numbers;
  std::string stem = path.substr(0, path.rfind('.')) + ".";
  std::string suffix = path.substr(path.rfind('.'));
  for (const std::string &file :
       filesIn(std::filesystem::path(path).parent_path()))
    if (file.rfind(stem, 0) == 0 && file.size() > stem.size() + suffix.size() &&
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
      std::string number =
          file.substr(stem.size(), file.size() - stem.size() - suffix.size());
      if (number.find_first_not_of("0123456789") == std::string::npos)
        numbers.insert(std::stoull(number));
    }
  return numbers;
}

// Only the latest numbered pieces stay, whatever ends the run, and a piece
// the host named is never removed. A fatal error leaves the piece it
// interrupted as well, incomplete.
TEST(TraceSplit, KeepCountAtEveryEnd) {
  struct End {
    const char *name;
    RunEnd end;
    const char *args;
    size_t left;
  };
  const End ends[] = {{"deletion", RunEnd::Delete, "", 2},
                      {"exit", RunEnd::Exit, "", 2},
                      {"window", RunEnd::Delete, ";traceStop=500", 2},
                      {"fatal", RunEnd::Fatal, "", 3}};
  for (const TraceFormat &format : traceFormats()) {
    SCOPED_TRACE(format.key);
    for (const End &end : ends) {
      SCOPED_TRACE(end.name);
      ScratchDirectory dir;
      std::string base = dir.file("k" + format.suffix);
      std::string named = dir.file("phase" + format.suffix);
      // Numbered from 1 on by the split size, which the run never reaches.
      RunPlan plan{std::string(";traceSplit=1G;traceSplitKeep=2") + end.args};
      plan.end = end.end;
      for (uint64_t step = 3; step < Steps; step += 6)
        plan.splitAfter[step] = std::nullopt;
      plan.splitAfter[20] = named;
      ChildResult run = tracedRun(format, base, plan);
      EXPECT_EQ(run.exitCode, end.end == RunEnd::Fatal ? -1 : 0);
      std::set<uint64_t> numbers = pieceNumbers(base);
      ASSERT_FALSE(numbers.empty());
      uint64_t last = *numbers.rbegin();
      EXPECT_GE(last, 4u);
      std::set<uint64_t> latest;
      for (uint64_t k = last + 1 - end.left; k <= last; ++k)
        latest.insert(k);
      EXPECT_EQ(numbers, latest);
      EXPECT_TRUE(std::filesystem::exists(named));
    }
  }
}

// The host's cuts into named and numbered pieces; a path that cannot be
// opened and the piece's own path leave the trace where it was, with one
// error line each. The status shows the piece the worker writes, and each
// end of a piece is a debug line.
TEST(TraceSplit, HostCutsMessagesAndStatus) {
  ScratchDirectory dir;
  std::string base = dir.file("h.vcd"), named = dir.file("named.vcd");
  std::string missing = dir.file("missing/x.vcd");
  ChildResult run = runInChild([&] {
    TraceModelDescription model("h", {{{"count"}, 8}}, 16);
    std::string args = "vcd;debug;traceFile=" + base;
    TracedModel traced(model, args.c_str());
    traced.initialized();
    auto stepTo = [&](uint64_t time, uint64_t value) {
      traced.setValue({0, {value}});
      traced.record({0, {value}});
      traced.setTime(time);
      traced.eval();
    };
    auto shown = [&] {
      tavRuntimeFlushTrace(traced.header);
      TavTraceStatus status;
      tavRuntimeGetTraceStatus(traced.header, &status);
      std::printf("status %u %s\n", status.state, status.path);
    };
    stepTo(10, 1);
    tavRuntimeSplitTrace(traced.header, named.c_str());
    shown();
    stepTo(20, 2);
    tavRuntimeSplitTrace(traced.header, missing.c_str());
    tavRuntimeSplitTrace(traced.header, named.c_str());
    shown();
    stepTo(30, 3);
    tavRuntimeSplitTrace(traced.header, nullptr);
    shown();
    stepTo(40, 4);
    traced.remove();
  });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "[TavRuntime] ERROR: Unable to open VCD trace file \"" +
                         missing + "\" for writing; the trace goes on in \"" +
                         named +
                         "\".\n"
                         "[TavRuntime] ERROR: Trace file \"" +
                         named +
                         "\" is already being written by instance ID 0; the "
                         "trace goes on in \"" +
                         named + "\".\n");
  std::string piece2 = dir.file("h.2.vcd");
  EXPECT_EQ(linesWith(run.out, {"Trace piece", "status"}),
            "[TavRuntime] Trace piece \"" + base +
                "\" complete (from 0 fs to 10 fs)\n"
                "status 5 " +
                named +
                "\n"
                "status 5 " +
                named +
                "\n"
                "[TavRuntime] Trace piece \"" +
                named +
                "\" complete (from 10 fs to 30 fs)\n"
                "status 5 " +
                piece2 +
                "\n"
                "[TavRuntime] Trace piece \"" +
                piece2 + "\" complete (from 30 fs to 40 fs)\n");
  std::string header = "$version\n    Some cryptic TavRuntime magic\n$end\n"
                       "$timescale 1fs $end\n"
                       "$scope module h $end\n"
                       " $var wire 8 ! count $end\n"
                       "$upscope $end\n"
                       "$enddefinitions $end\n";
  EXPECT_EQ(readWholeFile(base), header + "#0\nb00000000 !\n#0\n"
                                          "b00000001 !\n#10\n#10\n");
  EXPECT_EQ(readWholeFile(named), header + "#10\nb00000001 !\n"
                                           "b00000010 !\n#20\n#20\n"
                                           "#20\nb00000011 !\n#30\n#30\n");
  EXPECT_EQ(readWholeFile(piece2),
            header + "#30\nb00000011 !\nb00000100 !\n#40\n#40\n");
  EXPECT_EQ(filesIn(dir.path).size(), 3u);
}

// The size limit counts the bytes of every piece: together they hold what
// the one file of the same limit holds.
// (An FST file's limit, met at block flushes, is FSTTraceSplitTest's.)
TEST(TraceSplit, LimitAcrossPieces) {
  {
    TraceFormat format{"vcd", ".vcd"};
    ScratchDirectory dir;
    std::string base = dir.file("l" + format.suffix);
    uint64_t limit = 4000;
    RunPlan plan{";traceSplit=600;traceLimit=" + std::to_string(limit)};
    ChildResult run = tracedRun(format, base, plan);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.err.find("reached its size limit of " +
                           std::to_string(limit) + " bytes at time "),
              std::string::npos)
        << run.err;
    std::vector<std::string> pieces = numberedPieces(base);
    ASSERT_GE(pieces.size(), 2u);
    uint64_t total = 0;
    for (const std::string &piece : pieces)
      total += std::filesystem::file_size(piece);
    EXPECT_LE(total, limit);
    // Together they hold the trace up to the time the limit ended it.
    size_t at = run.err.find("at time ") + 8;
    std::string end = run.err.substr(at, run.err.find(';', at) - at);
    std::string onePath = dir.file("one" + format.suffix);
    ASSERT_EQ(tracedRun(format, onePath,
                        {";traceStop=" + std::to_string(std::stoull(end) - 1)})
                  .exitCode,
              0);
    EXPECT_EQ(waveform(joined(format, pieces, true)),
              waveform(traceText(format, onePath)));
  }
}

// A piece is complete before the next one exists: killed at any moment, a
// run leaves every piece but the last whole.
TEST(TraceSplit, EveryPieceButTheLastSurvivesSIGKILL) {
  for (const TraceFormat &format : traceFormats()) {
    SCOPED_TRACE(format.key);
    for (int delayMs : {40, 70, 100, 130}) {
      SCOPED_TRACE(delayMs);
      ScratchDirectory dir;
      std::string base = dir.file("s" + format.suffix);
      std::fflush(stdout);
      pid_t pid = fork();
      if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        TraceModelDescription model("ctl", controlTaps(), Capacity);
        // An FST file, which grows a block at a time, is cut by the host.
        std::string args = format.args(base) + ";traceSplit=16K";
        TracedModel traced(model, args.c_str());
        traced.initialized();
        for (uint64_t step = 0;; ++step) {
          writeStep(traced, step, 0);
          if (format.isFST() && step % 50 == 49)
            tavRuntimeSplitTrace(traced.header, nullptr);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status));
      std::vector<std::string> pieces = numberedPieces(base);
      ASSERT_GE(pieces.size(), 2u);
      pieces.pop_back();
      joined(format, pieces);
    }
  }
}

// Switching activity over the traced stretch is one file: the keys of
// pieces are warned about as the size limit is, and the host's cut changes
// nothing.
TEST(TraceSplit, SAIFIsOneFile) {
  ScratchDirectory dir;
  std::string path = dir.file("a.saif");
  RunPlan plan{";traceSplit=1;traceSplitKeep=2"};
  plan.splitAfter = {{10, std::nullopt}};
  ChildResult run = tracedRun({"saif", ".saif"}, path, plan);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "[TavRuntime] WARNING: Key \"traceSplit\" does not "
                     "apply to SAIF traces, ignoring it\n"
                     "[TavRuntime] WARNING: Key \"traceSplitKeep\" does not "
                     "apply to SAIF traces, ignoring it\n");
  EXPECT_EQ(filesIn(dir.path), std::set<std::string>{path});
}

} // namespace
