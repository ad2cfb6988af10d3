//===- CheckpointRuntimeE2ETest.cpp - Checkpoints the runtime takes -------===//
//
// An instance with checkpointEvery saves its storage at every multiple of
// the period it reaches, names the files by the pattern, keeps the latest
// few and the one from before the stretch a recorder keeps; a rerun from
// that one traces the whole stretch. A checkpoint being written when the
// instance, the process or a fatal error ends it is complete, and nothing
// half-written is left. Every run is a child of its own.
//
//===----------------------------------------------------------------------===//

#include "CheckpointSupport.h"
#include "TraceControlScenario.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace quorv::test;

namespace {

/// The time a checkpoint file holds, read back through a restore into a
/// fresh instance of the control model; UINT64_MAX when it is refused.
uint64_t restoredTime(const std::string &path) {
  TraceModelDescription model("ctl", controlTaps(), Capacity);
  uint64_t time = UINT64_MAX;
  ChildResult result = runInChild([&] {
    TracedModel traced(model, nullptr);
    if (tavRuntimeRestoreCheckpoint(traced.header, path.c_str(), nullptr, 0,
                                    nullptr) != 0)
      return 255;
    std::printf("%llu\n", static_cast<unsigned long long>(
                              *reinterpret_cast<uint64_t *>(traced.storage())));
    return 0;
  });
  if (result.exitCode == 0)
    time = std::stoull(result.out);
  return time;
}

/// The names in `dir`, without the directory.
std::set<std::string> namesIn(const std::string &dir) {
  std::set<std::string> names;
  for (const std::string &path : filesIn(dir))
    names.insert(path.substr(dir.size() + 1));
  return names;
}

/// Untraced steps of the control model at the times given, in the working
/// directory `dir`, with `args`.
ChildResult runAtTimes(const std::string &dir, const std::string &args,
                       const std::vector<uint64_t> &times) {
  return runInChild([&] {
    if (::chdir(dir.c_str()) != 0)
      return 4;
    TraceModelDescription model("ctl", controlTaps(), Capacity);
    TracedModel traced(model, args.c_str());
    traced.initialized();
    for (uint64_t time : times) {
      traced.setTime(time);
      traced.eval();
    }
    traced.remove();
    return 0;
  });
}

struct ScheduleCase {
  const char *name;
  std::string args;
  std::vector<uint64_t> times;
  /// The files that remain, and the time each holds.
  std::vector<std::pair<std::string, uint64_t>> files;
  /// Every time saved, in order.
  std::vector<uint64_t> saved;
};

// A checkpoint at each evaluation that reaches the next multiple, then the
// multiple after its time; the pattern's %t and %%; the latest files kept.
TEST(RuntimeCheckpoints, NamesTimesAndTheKeepCount) {
  const std::vector<uint64_t> jumps = {30, 95, 250, 260, 300, 999, 1000, 1001};
  const ScheduleCase cases[] = {
      {"default name, kept 2",
       "checkpointEvery=100",
       jumps,
       {{"ctl_0.999.ckpt", 999}, {"ctl_0.1000.ckpt", 1000}},
       {250, 300, 999, 1000}},
      {"pattern, all kept",
       "checkpointEvery=100;checkpointKeep=9;checkpointFile=@/c%%%t.x",
       jumps,
       {{"c%250.x", 250},
        {"c%300.x", 300},
        {"c%999.x", 999},
        {"c%1000.x", 1000}},
       {250, 300, 999, 1000}},
      {"units, kept 1",
       "checkpointEvery=1ps;checkpointKeep=1;checkpointFile=@/%t",
       {400, 999, 1000, 1500, 2000, 2999},
       {{"2000", 2000}},
       {1000, 2000}},
  };
  for (const ScheduleCase &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    ChildResult result = runAtTimes(
        dir.path, withDirectory(c.args, dir.path) + ";debug", c.times);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    std::set<std::string> names;
    for (const auto &[name, time] : c.files) {
      names.insert(name);
      EXPECT_EQ(restoredTime(dir.file(name)), time) << name;
    }
    EXPECT_EQ(namesIn(dir.path), names);
    std::string saved;
    for (uint64_t time : c.saved)
      saved += "at " + std::to_string(time) + " fs\n";
    std::string lines;
    for (const std::string &line :
         linesOf(debugLinesWith(result.out, "Saved checkpoint")))
      lines += line.substr(line.rfind(" at ") + 1) + "\n";
    EXPECT_EQ(lines, saved);
  }
}

// Invalid values are warned about and the key does nothing; a mistyped key
// is recognised; a model that keeps no time takes no checkpoints.
TEST(RuntimeCheckpoints, ArgumentMessages) {
  ScratchDirectory dir;
  ChildResult result = runAtTimes(dir.path,
                                  "checkpointEvery=0;checkpointKeep=0;"
                                  "checkpointFile=" +
                                      dir.file("none") + ";checkpointEvry=5",
                                  {100});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(
      result.err,
      "[TavRuntime] WARNING: Unknown runtime argument \"checkpointEvry\" (did "
      "you mean \"checkpointEvery\"?)\n"
      "[TavRuntime] WARNING: Invalid value \"0\" for key \"checkpointEvery\" "
      "(a time above 0 such as 10us: digits and an optional unit fs, ps, ns, "
      "us, ms or s, at most 18446744073709551615fs), ignoring it\n"
      "[TavRuntime] WARNING: Invalid value \"" +
          dir.file("none") +
          "\" for key \"checkpointFile\" (a path holding %t), ignoring it\n"
          "[TavRuntime] WARNING: Invalid value \"0\" for key "
          "\"checkpointKeep\" (a "
          "whole number of 1 or more), ignoring it\n");
  EXPECT_EQ(namesIn(dir.path), std::set<std::string>());

  // The default path, since the pattern was refused.
  result = runAtTimes(dir.path, "checkpointEvery=50;checkpointFile=x", {100});
  EXPECT_EQ(namesIn(dir.path), std::set<std::string>{"ctl_0.100.ckpt"});

  result = runInChild([&] {
    static const TavRuntimeModelInfo plain = {TAV_RUNTIME_API_VERSION, 8,
                                              "plain", nullptr};
    tavRuntimeDeleteInstance(
        tavRuntimeAllocateInstance(&plain, "checkpointEvery=10"));
  });
  EXPECT_EQ(result.err,
            "[TavRuntime] WARNING: Checkpoints have been requested but model "
            "\"plain\" contains no instrumentation and keeps no time. "
            "checkpointEvery is ignored.\n");
}

// A write that fails is one error line each time, and the run goes on.
TEST(RuntimeCheckpoints, FailedWritesAreReportedAndTheRunGoesOn) {
  ScratchDirectory dir;
  std::string pattern = dir.file("none/%t");
  ChildResult result =
      runAtTimes(dir.path, "checkpointEvery=100;checkpointFile=" + pattern,
                 {100, 200, 250});
  EXPECT_EQ(result.exitCode, 0);
  std::string expected;
  for (const char *time : {"100", "200"})
    expected += "[TavRuntime] ERROR: Cannot write checkpoint \"" +
                dir.file(std::string("none/") + time) +
                "\": No such file or directory\n";
  EXPECT_EQ(result.err, expected);
}

/// The debug line that names the checkpoint before a kept stretch.
struct BeforeStretch {
  std::string path;
  uint64_t time = 0;
};

// With traceKeep, the latest checkpoint at or before the kept stretch stays
// beside the latest ones and is named when the file is written; a rerun
// from it, traced from the stretch's start, shows what the file shows.
TEST(RuntimeCheckpoints, TheOneBeforeTheKeptStretch) {
  ScratchDirectory dir;
  std::string recorded = dir.file("kept.vcd");
  TraceFormat vcd{"vcd", ".vcd"};
  RunPlan plan{";traceKeep=95;checkpointEvery=40;checkpointKeep=1;"
               "checkpointFile=" +
               dir.file("c.%t") + ";debug"};
  ChildResult run = tracedRun(vcd, recorded, plan);
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  unsigned long long length = 0, from = 0;
  std::string wrote = debugLinesWith(run.out, "Wrote the last");
  ASSERT_EQ(std::sscanf(wrote.c_str(),
                        "[TavRuntime] Wrote the last %llu fs of the run (from "
                        "%llu fs)",
                        &length, &from),
            2)
      << run.out;
  // The worker may not yet have let go of what the file no longer holds
  // when the last checkpoint is complete: the one kept is at or before the
  // stretch, and no later than the latest one.
  std::vector<std::string> lines = linesOf(run.out);
  auto wroteAt =
      std::find(lines.begin(), lines.end(), wrote.substr(0, wrote.size() - 1));
  ASSERT_NE(wroteAt, lines.end());
  ASSERT_NE(wroteAt + 1, lines.end()) << run.out;
  unsigned long long before = 0;
  std::string checkpoint;
  {
    char path[4096] = {};
    ASSERT_EQ(std::sscanf(wroteAt[1].c_str(),
                          "[TavRuntime] Checkpoint before the kept stretch: "
                          "\"%4095[^\"]\" (%llu fs)",
                          path, &before),
              2)
        << wroteAt[1];
    checkpoint = path;
  }
  EXPECT_EQ(checkpoint, dir.file("c." + std::to_string(before)));
  EXPECT_EQ(before % 40, 0u);
  EXPECT_LE(before, from);
  EXPECT_GT(before, 0u);
  // Beside the latest file and that one, one more may remain: the next to
  // be before the stretch as it moves on, or the one that was before it
  // when the latest was complete.
  std::set<std::string> names = namesIn(dir.path);
  uint64_t last = timeOf(Steps - 1) / 40 * 40;
  unsigned others = 0;
  for (uint64_t time = 40; time < last; time += 40)
    if (time != before && names.erase("c." + std::to_string(time))) {
      ++others;
      EXPECT_TRUE(time < before || time > from) << time;
    }
  EXPECT_LE(others, 1u);
  EXPECT_EQ(names,
            (std::set<std::string>{"kept.vcd", "c." + std::to_string(before),
                                   "c." + std::to_string(last)}));

  // The rerun: restored, traced from the stretch's start to the same end.
  std::string rerun = dir.file("rerun.vcd");
  ChildResult second = runInChild([&] {
    TraceModelDescription model("ctl", controlTaps(), Capacity);
    std::string args = vcd.args(rerun) + ";traceStart=" + std::to_string(from);
    TracedModel traced(model, args.c_str());
    if (tavRuntimeRestoreCheckpoint(traced.header, checkpoint.c_str(), nullptr,
                                    0, nullptr) != 0)
      return 3;
    traced.initialized();
    for (uint64_t step = before / 10; step < Steps; ++step)
      writeStep(traced, step, 0);
    traced.remove();
    return 0;
  });
  ASSERT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.err, "");
  ReadBack kept = readBack(vcd, recorded), again = readBack(vcd, rerun);
  EXPECT_EQ(kept.error + again.error, "");
  EXPECT_EQ(show(again.histories), show(kept.histories));
}

/// How a run with a large storage ends right after its last checkpoint
/// began: the instance deleted, exit() with it alive, or a fatal error.
enum class End { Delete, Exit, Fatal };

/// The model of the ends: 16 MiB of storage, so that a write takes time.
std::vector<TapSpec> largeTaps() { return {{{"big"}, 1u << 27}}; }

// The checkpoint under way is complete, whichever end comes, and no other
// file is left in its directory.
TEST(RuntimeCheckpoints, CheckpointUnderWayAtTheEnd) {
  const std::pair<const char *, End> ends[] = {
      {"deletion", End::Delete}, {"exit", End::Exit}, {"fatal", End::Fatal}};
  for (const auto &[name, end] : ends) {
    SCOPED_TRACE(name);
    ScratchDirectory dir;
    std::string pattern = dir.file("big.%t");
    ChildResult result = runInChild([&, end = end] {
      TraceModelDescription model("big", largeTaps(), Capacity);
      std::string args =
          "checkpointEvery=10;checkpointKeep=1;checkpointFile=" + pattern;
      TracedModel traced(model, args.c_str());
      traced.initialized();
      for (uint64_t step = 1; step <= 3; ++step) {
        std::memset(traced.storage() + 8, int(step), 1u << 24);
        traced.setTime(10 * step);
        traced.eval();
      }
      if (end == End::Exit)
        std::exit(0);
      if (end == End::Fatal) {
        static const TavRuntimeModelInfo plain = {TAV_RUNTIME_API_VERSION, 8,
                                                  "plain", nullptr};
        const TavRuntimeAPICallbacks *api =
            quorv::tav::runtime::getTavRuntimeAPICallbacks();
        api->swapTraceBuffer(api->allocInstance(&plain, nullptr));
      }
      traced.remove();
      return 0;
    });
    if (end == End::Fatal) {
      EXPECT_EQ(result.signal, SIGABRT);
      EXPECT_EQ(result.err, "[TavRuntime] Internal Error: swapTraceBuffer "
                            "called on model without trace instrumentation\n");
    } else {
      EXPECT_EQ(result.exitCode, 0);
      EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(namesIn(dir.path), std::set<std::string>{"big.30"});
    std::string bytes = readWholeFile(dir.file("big.30"));
    ASSERT_EQ(bytes.size(), 16u + 3 + 32 + 8 + (1u << 24) + 8);
    EXPECT_EQ(bytes[16 + 3 + 32 + 8], 3);
    EXPECT_EQ(bytes[bytes.size() - 9], 3);
  }
}

#ifdef __SANITIZE_THREAD__
// ThreadSanitizer starts no thread in a child of a process with threads.
constexpr bool ChildMayStartThreads = false;
#else
constexpr bool ChildMayStartThreads = true;
#endif

// A forked child takes no checkpoints of its parent's instance, and its
// own instance takes them.
TEST(RuntimeCheckpoints, ForkedChildTakesNoneOfTheParents) {
  ScratchDirectory dir;
  ChildResult result = runInChild([&] {
    TraceModelDescription model("ctl", controlTaps(), Capacity);
    std::string parentArgs =
        "checkpointEvery=100;checkpointFile=" + dir.file("parent.%t");
    TracedModel parent(model, parentArgs.c_str());
    parent.initialized();
    // Forked while the parent's writer has nothing to write: one that is
    // writing may hold a lock of the allocator (AddressSanitizer's is not
    // reset at fork), which the child would then wait for.
    pid_t child = ::fork();
    if (child == 0) {
      std::string ownArgs =
          "checkpointEvery=100;checkpointFile=" + dir.file("own.%t");
      std::optional<TracedModel> own;
      if (ChildMayStartThreads)
        own.emplace(model, ownArgs.c_str());
      parent.setTime(100);
      parent.eval();
      parent.setTime(200);
      parent.eval();
      if (own) {
        own->setTime(200);
        own->eval();
        own->remove();
      }
      // The exit handler passes over the parent's instance, still alive.
      std::exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    parent.setTime(300);
    parent.eval();
    parent.remove();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  std::set<std::string> expected = {"parent.300"};
  if (ChildMayStartThreads)
    expected.insert("own.200");
  EXPECT_EQ(namesIn(dir.path), expected);
}

} // namespace
