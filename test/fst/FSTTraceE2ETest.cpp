//===- FSTTraceE2ETest.cpp - FST files written through the library --------===//
//
// The same traced run is written once as VCD and once as FST; gtkwave's
// fst2vcd turns the FST file back into text, and both texts must declare
// the same scopes and variables and give every signal the same values at
// the same times. Runs whose messages or file names carry instance IDs run
// in a fresh child process, where IDs start at 0.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "EdgeRun.h"
#include "ModelDriver.h"
#include "ScratchDirectory.h"
#include "VCDTraceReader.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quorv::test;
namespace fs = std::filesystem;

// LeakSanitizer's check at exit locks its allocator, which a child forked
// from the threads of a traced run may have inherited locked: a child that
// ends with exit() turns the check off. Unused outside sanitizer builds.
static bool leakCheckOffGlobal = false;
extern "C" int __lsan_is_turned_off() { return leakCheckOffGlobal; }

namespace {

/// Runs the stimulus for `steps` steps in a child with `args`; exit code 3
/// when it never swapped.
ChildResult traceRun(const TraceModelDescription &model,
                     const std::string &args, uint64_t steps,
                     uint64_t timeStep) {
  return runInChild([&] {
    TracedModel traced(model, args.c_str());
    EdgeStimulus stimulus(model);
    stimulus.start(traced);
    traced.initialized();
    uint64_t time = 0;
    for (uint64_t step = 0; step < steps; ++step) {
      for (unsigned n = stimulus.step(traced, step); n > 0; --n) {
        time += timeStep;
        traced.setTime(time);
        traced.eval();
      }
    }
    traced.remove();
    return traced.swaps > 0 ? 0 : 3;
  });
}

/// The file as gtkwave's fst2vcd writes it out, or "" when it fails.
std::string fstToVCD(const std::string &fst) {
  return fstAsVCD(QUORV_TAV_FST2VCD, fst);
}

/// The declarations of a VCD text, one per line without indentation, with
/// identifier codes renamed in order of first appearance and every width
/// of 0 shown as 1 (FST has no signals without bits), followed by the
/// number of value changes after them.
std::string declarationsAndChangeCount(const std::string &text) {
  std::istringstream in(text);
  std::string line, result;
  std::map<std::string, size_t> codes;
  while (std::getline(in, line) &&
         line.find("$enddefinitions") == std::string::npos) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "$scope" || word == "$upscope") {
      result += line.substr(line.find('$')) + "\n";
    } else if (word == "$var") {
      std::string type, width, code, name;
      words >> type >> width >> code >> name;
      size_t index = codes.emplace(code, codes.size()).first->second;
      result += "$var " + type + " " + (width == "0" ? "1" : width) + " #" +
                std::to_string(index) + " " + name + "\n";
    }
  }
  size_t changes = 0;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#' && line[0] != '$')
      ++changes;
  return result + std::to_string(changes) + " value changes\n";
}

/// Start and end time from the header block of an FST file.
std::pair<uint64_t, uint64_t> fstTimeRange(const std::string &fst) {
  auto bigEndian = [&](size_t at) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i)
      value = value << 8 | static_cast<unsigned char>(fst.at(at + i));
    return value;
  };
  return {bigEndian(9), bigEndian(17)};
}

uint64_t lastTimestamp(const std::string &vcd) {
  size_t hash = vcd.rfind("\n#");
  return std::stoull(vcd.substr(hash + 2));
}

// Small buffers swap hundreds of times, and times from 2^63 fs up come out
// unsigned in both files.
TEST(FSTTrace, SameWaveformAsTheVCDOfTheSameRun) {
  ASSERT_NE(std::string(QUORV_TAV_FST2VCD), "")
      << "gtkwave's fst2vcd was not found; run scripts/install-deps.sh";
  const uint64_t timeSteps[] = {500, uint64_t(1) << 56};
  for (uint64_t timeStep : timeSteps) {
    SCOPED_TRACE(timeStep);
    ScratchDirectory dir;
    TraceModelDescription model("edge model", edgeTaps(), 40);
    std::string vcdPath = dir.file("run.vcd"), fstPath = dir.file("run.fst");
    ChildResult vcdRun =
        traceRun(model, "vcd;traceFile=" + vcdPath, 300, timeStep);
    ChildResult fstRun =
        traceRun(model, "fst;traceFile=" + fstPath, 300, timeStep);
    ASSERT_EQ(vcdRun.exitCode, 0);
    ASSERT_EQ(fstRun.exitCode, 0);
    EXPECT_EQ(fstRun.out + fstRun.err, "");

    std::string ours = readWholeFile(vcdPath);
    std::string theirs = fstToVCD(fstPath);
    ASSERT_NE(theirs, "") << "fst2vcd could not read " << fstPath;
    EXPECT_NE(theirs.find("$timescale\n\t1fs\n$end\n"), std::string::npos);
    EXPECT_EQ(declarationsAndChangeCount(theirs),
              declarationsAndChangeCount(ours));

    std::string ourError, theirError;
    auto ourSignals = readVCD(ours, ourError);
    auto theirSignals = readVCD(theirs, theirError);
    ASSERT_EQ(ourError, "");
    ASSERT_EQ(theirError, "");
    EXPECT_EQ(ourSignals.size(), 14u);
    EXPECT_EQ(theirSignals.size(), ourSignals.size());
    for (const auto &[name, history] : ourSignals) {
      SCOPED_TRACE(name);
      auto other = theirSignals.find(name);
      ASSERT_NE(other, theirSignals.end());
      EXPECT_EQ(other->second.width, history.width ? history.width : 1);
      EXPECT_EQ(other->second.changes, history.changes);
    }
    EXPECT_EQ(theirSignals["edge_model.view.deep.again"].changes,
              ourSignals["edge_model.core.count"].changes);
    EXPECT_GT(ourSignals["edge_model.core.huge"].changes.size(), 50u);

    std::string fst = readWholeFile(fstPath);
    ASSERT_GT(fst.size(), 25u);
    EXPECT_EQ(fstTimeRange(fst),
              std::make_pair(uint64_t(0), lastTimestamp(ours)));
  }
}

/// The cores this process may run on.
uint32_t usableCores() {
  cpu_set_t cores;
  return sched_getaffinity(0, sizeof(cores), &cores) == 0
             ? uint32_t(CPU_COUNT(&cores))
             : std::thread::hardware_concurrency();
}

/// The flush's thread count without `fstThreads`: half the usable cores,
/// rounded up, at most 8.
uint32_t defaultFlushThreads() {
  return std::clamp<uint32_t>((usableCores() + 1) / 2, 1, 8);
}

/// The line of a flush on `threads` threads, as many as the process's cores
/// allow: all writers share one pool of helpers, one fewer than the cores
/// (at least 1).
std::string flushThreadsLine(uint32_t threads) {
  uint32_t most = usableCores();
  return "[TavRuntime] FST blocks are flushed on " +
         std::to_string(std::min(threads, std::max(most, 2u))) +
         " thread(s).\n";
}

/// A child's run of one step of a one-signal model, traced with debug lines
/// to `path` with `args` after the trace's own, on `cores` if given.
ChildResult oneStepRun(const std::string &path, const std::string &args,
                       const cpu_set_t *cores = nullptr) {
  return runInChild([&] {
    if (cores && sched_setaffinity(0, sizeof(*cores), cores) != 0)
      return 3;
    TraceModelDescription model("t", {{{"clk"}, 1}}, 4);
    std::string all = "fst;debug;traceFile=" + path + args;
    TracedModel traced(model, all.c_str());
    traced.initialized();
    traced.record({0, {1}});
    traced.setTime(10);
    traced.eval();
    traced.remove();
    return 0;
  });
}

// fstThreads takes a count from 1 to 64; anything else is a warning and the
// default, and the file is written all the same.
TEST(FSTTrace, FlushThreadsArgument) {
  struct Case {
    const char *argument;
    uint32_t threads;
    const char *warning;
  };
  const uint32_t fallback = defaultFlushThreads();
  const Case cases[] = {
      {"fstThreads=1", 1, ""},
      {"fstThreads=8", 8, ""},
      {"fstThreads=064", 64, ""},
      {"fstThreads=0", fallback, "Invalid value \"0\""},
      {"fstThreads=65", fallback, "Invalid value \"65\""},
      {"fstThreads=-2", fallback, "Invalid value \"-2\""},
      {"fstThreads=2x", fallback, "Invalid value \"2x\""},
      {"fstThreads=", fallback, "Invalid value \"\""},
      {"fstThreads", fallback, "Missing value"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.argument);
    ScratchDirectory dir;
    std::string path = dir.file("t.fst");
    ChildResult result = oneStepRun(path, ";" + std::string(c.argument));
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err,
              *c.warning ? "[TavRuntime] WARNING: " + std::string(c.warning) +
                               " for key \"fstThreads\" (a thread count from "
                               "1 to 64), ignoring it\n"
                         : std::string());
    EXPECT_NE(result.out.find(flushThreadsLine(c.threads)), std::string::npos)
        << result.out;
    std::string text = fstToVCD(path);
    EXPECT_NE(text.find("#0\n$dumpvars\n0!\n1!\n$end\n#10\n"),
              std::string::npos)
        << text;
  }
}

// Without fstThreads the count follows the cores the process may run on,
// not those of the machine: a host pinned to a few cores gets half of them.
TEST(FSTTrace, DefaultFlushThreadsFollowTheAffinity) {
  struct Case {
    uint32_t cores;
    const char *threads;
  };
  const Case cases[] = {{1, "1"}, {2, "1"}, {3, "2"}, {8, "4"}, {15, "8"}};
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.cores) + " cores");
    if (uint32_t(CPU_COUNT(&all)) < c.cores)
      continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; taken < int(c.cores); ++cpu)
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    ScratchDirectory dir;
    ChildResult result = oneStepRun(dir.file("t.fst"), "", &some);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find(std::string("[TavRuntime] FST blocks are "
                                          "flushed on ") +
                              c.threads + " thread(s).\n"),
              std::string::npos)
        << result.out;
  }
}

// A child forked while the instance traces leaves the file and the flush's
// threads to the parent: deleting the instance there returns at once, and
// the parent's file is that of a run without the child, also when the child
// ends with exit(), which writes out every stdio stream it holds.
TEST(FSTTrace, ForkedChildLeavesTheFlushToTheParent) {
  ScratchDirectory dir;
  TraceModelDescription model("f", {{{"clk"}, 1}, {{"wide"}, 100}}, 16);
  auto run = [&](const std::string &path, bool fork, bool childExits) {
    return runInChild([&] {
      std::string args = "fst;fstThreads=4;traceFile=" + path;
      TracedModel traced(model, args.c_str());
      traced.initialized();
      auto steps = [&](uint64_t from, uint64_t to) {
        for (uint64_t step = from; step < to; ++step) {
          traced.record({0, {step & 1}});
          traced.record({1, {step, ~step}});
          traced.setTime(10 * (step + 1));
          traced.eval();
        }
      };
      steps(0, 20);
      if (fork) {
        pid_t child = ::fork();
        if (child == 0) {
          alarm(20);
          steps(20, 200);
          // A child that exits leaves the instance to the exit.
          if (childExits) {
            leakCheckOffGlobal = true;
            exit(0);
          }
          traced.remove();
          _exit(0);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
          return 2;
      }
      steps(20, 40);
      traced.remove();
      return 0;
    });
  };
  std::string plain = dir.file("plain.fst");
  EXPECT_EQ(run(plain, false, false).exitCode, 0);
  // From the version on: the date is the writing's.
  auto readBack = [](const std::string &path) {
    std::string text = fstToVCD(path);
    return text.substr(std::min(text.find("$version"), text.size()));
  };
  for (bool childExits : {false, true}) {
    SCOPED_TRACE(childExits ? "child calls exit()" : "child calls _exit()");
    std::string forked = dir.file(childExits ? "exited.fst" : "forked.fst");
    EXPECT_EQ(run(forked, true, childExits).exitCode, 0);
    std::string theirs = readBack(forked);
    EXPECT_NE(theirs.find("#400\n"), std::string::npos);
    EXPECT_EQ(theirs, readBack(plain));
    EXPECT_EQ(readWholeFile(forked).size(), readWholeFile(plain).size());
  }
}

// A record the model cannot have written ends its buffer; the error is
// reported once however many buffers carry one, and the file stays
// readable.
TEST(FSTTrace, MalformedRecordsAreDroppedWithOneError) {
  ScratchDirectory dir;
  TraceModelDescription model("bad", {{{"clk"}, 1}}, 4);
  std::string path = dir.file("bad.fst");
  ChildResult result = runInChild(
      [&] { return runBrokenModel(model, "fst;traceFile=" + path, 4); });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err,
            "[TavRuntime] ERROR: Malformed trace buffer for FST trace file \"" +
                path +
                "\": a record names tap 7 of 1; the rest of the buffer is "
                "dropped.\n");
  std::string text = fstToVCD(path);
  EXPECT_EQ(text.substr(text.find("$enddefinitions")),
            "$enddefinitions $end\n#0\n$dumpvars\n0!\n0!\n$end\n#10\n1!\n"
            "#20\n0!\n#30\n1!\n#40\n");
}

} // namespace
