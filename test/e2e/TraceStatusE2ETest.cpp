//===- TraceStatusE2ETest.cpp - What a host learns about its trace --------===//
//
// The host's view of its trace through the shared library: the status in
// every state a trace can be in, and flushing in the middle of a run.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "ExpectedVCD.h"
#include "ModelDriver.h"
#include "ScratchDirectory.h"
#include "Text.h"
#include "TraceModelDescription.h"
#include "VCDTraceReader.h"
#include "quorv/TavRuntime.h"

#include "gtest/gtest.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace quorv::test;
namespace fs = std::filesystem;

namespace {

TavTraceStatus statusOf(const TavState *header) {
  TavTraceStatus status;
  std::memset(&status, 0xa5, sizeof(status));
  tavRuntimeGetTraceStatus(header, &status);
  return status;
}

std::string textOr(const char *text, const char *none) {
  return text ? text : none;
}

#ifdef QUORV_LIBFST_ENABLED
constexpr bool fstBuilt = true;
#else
constexpr bool fstBuilt = false;
#endif

struct StatusCase {
  const char *name;
  bool instrumented;
  /// The argument string; "@" stands for the scratch directory.
  std::string args;
  bool initialize;
  TavTraceFormat format;
  TavTraceState state;
  /// "@" stands for the scratch directory; nullopt for no path.
  std::optional<std::string> path;
  std::optional<std::string> reason;
};

TEST(TraceStatus, EveryStateOfATrace) {
  const std::vector<StatusCase> cases = {
      {"nothing requested", true, "", true, TavTraceFormatNone,
       TavTraceNotRequested, std::nullopt, std::nullopt},
      {"debug only", true, "debug", true, TavTraceFormatNone,
       TavTraceNotRequested, std::nullopt, std::nullopt},
      {"nothing requested, no instrumentation", false, "", true,
       TavTraceFormatNone, TavTraceNotRequested, std::nullopt, std::nullopt},
      {"vcd without instrumentation", false, "vcd;traceFile=@/a.vcd", true,
       TavTraceFormatVCD, TavTraceNotInstrumented, std::nullopt, std::nullopt},
      {"fst without instrumentation", false, "fst", true, TavTraceFormatFST,
       TavTraceNotInstrumented, std::nullopt, std::nullopt},
      {"vcd before initialisation", true, "vcd;traceFile=@/a.vcd", false,
       TavTraceFormatVCD, TavTraceNotYetOpened, "@/a.vcd", std::nullopt},
      {"vcd writing", true, "vcd;traceFile=@/a.vcd", true, TavTraceFormatVCD,
       TavTraceWriting, "@/a.vcd", std::nullopt},
      {"quoted path", true, "vcd;traceFile=\"@/q;1.vcd\"", true,
       TavTraceFormatVCD, TavTraceWriting, "@/q;1.vcd", std::nullopt},
      {"vcd into a missing directory", true, "vcd;traceFile=@/none/a.vcd", true,
       TavTraceFormatVCD, TavTraceOpenFailed, "@/none/a.vcd",
       "No such file or directory"},
      {"vcd onto a directory", true, "vcd;traceFile=@", true, TavTraceFormatVCD,
       TavTraceOpenFailed, "@", "Is a directory"},
      {"empty path", true, "vcd;traceFile=", true, TavTraceFormatVCD,
       TavTraceOpenFailed, "", "No such file or directory"},
      {"fst wins over vcd", true, "vcd;fst;traceFile=@/b.fst", true,
       TavTraceFormatFST, fstBuilt ? TavTraceWriting : TavTraceFormatNotBuilt,
       fstBuilt ? std::optional<std::string>("@/b.fst") : std::nullopt,
       std::nullopt},
      {"fst into a missing directory", true, "fst;traceFile=@/none/b.fst", true,
       TavTraceFormatFST,
       fstBuilt ? TavTraceOpenFailed : TavTraceFormatNotBuilt,
       fstBuilt ? std::optional<std::string>("@/none/b.fst") : std::nullopt,
       fstBuilt ? std::optional<std::string>("No such file or directory")
                : std::nullopt},
  };
  TraceModelDescription traced("top", {{{"sig"}, 8}}, 16);
  const TavRuntimeModelInfo plain{TAV_RUNTIME_API_VERSION, 16, "plain",
                                  nullptr};
  for (const StatusCase &row : cases) {
    SCOPED_TRACE(row.name);
    ScratchDirectory dir;
    std::string args = withDirectory(row.args, dir.path);
    TavState *header = tavRuntimeAllocateInstance(
        row.instrumented ? &traced.info : &plain, args.c_str());
    if (row.initialize)
      tavRuntimeOnInitialized(header);
    tavRuntimeOnEval(header);
    TavTraceStatus status = statusOf(header);
    EXPECT_EQ(status.format, uint32_t(row.format));
    EXPECT_EQ(status.state, uint32_t(row.state));
    EXPECT_EQ(textOr(status.path, "<null>"),
              row.path ? withDirectory(*row.path, dir.path) : "<null>");
    EXPECT_EQ(textOr(status.reason, "<null>"), row.reason.value_or("<null>"));
    // The texts stay where they are for the instance's life.
    TavTraceStatus again = statusOf(header);
    EXPECT_EQ(again.path, status.path);
    EXPECT_EQ(again.reason, status.reason);
    tavRuntimeDeleteInstance(header);
  }
}

// The default name carries the instance ID and the working directory.
TEST(TraceStatus, DefaultPathIsTheFileWritten) {
  ScratchDirectory dir;
  ChildResult result = runInChild([&dir] {
    if (chdir(dir.path.c_str()) != 0)
      return 3;
    TraceModelDescription model("my model", {{{"sig"}, 1}}, 16);
    TavState *header = tavRuntimeAllocateInstance(&model.info, "vcd");
    tavRuntimeOnInitialized(header);
    TavTraceStatus status = statusOf(header);
    std::printf("%u %s\n", status.state, status.path);
    tavRuntimeDeleteInstance(header);
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  // IDs count the instances of the process, which the test runner may have
  // made before.
  std::string prefix = std::to_string(TavTraceWriting) + " " +
                       fs::canonical(dir.path).string() + "/my_model_";
  ASSERT_EQ(result.out.compare(0, prefix.size(), prefix), 0) << result.out;
  std::string id = result.out.substr(prefix.size());
  ASSERT_EQ(id.substr(id.find_first_not_of("0123456789")), ".vcd\n");
  EXPECT_TRUE(fs::exists(result.out.substr(2, result.out.size() - 3)));
}

// A file-size limit makes the writes fail with EFBIG once SIGXFSZ is
// ignored; a flush finds the failure at once.
TEST(TraceStatus, WriteFailureUnderAFileSizeLimit) {
  ScratchDirectory dir;
  std::string path = dir.file("limited.vcd");
  ChildResult result = runInChild([&path] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
      return 3;
    TraceModelDescription model("top", {{{"wide"}, 64}}, 64);
    std::string args = "vcd;traceFile=" + path;
    TracedModel run(model, args.c_str());
    run.initialized();
    TavTraceStatus status = statusOf(run.header);
    std::printf("%u %s\n", status.state, textOr(status.reason, "-").c_str());
    // 100 lines of 68 characters and their timestamps: past the limit.
    for (uint64_t step = 1; step <= 100; ++step) {
      run.setTime(step);
      run.record(Change{0, {~step}});
      run.eval();
    }
    tavRuntimeFlushTrace(run.header);
    status = statusOf(run.header);
    std::printf("%u %s %s\n", status.state, textOr(status.reason, "-").c_str(),
                status.path);
    std::fflush(stdout);
    const char *firstReason = status.reason;
    for (uint64_t step = 101; step <= 110; ++step) {
      run.record(Change{0, {step}});
      run.eval();
    }
    tavRuntimeFlushTrace(run.header);
    status = statusOf(run.header);
    return status.state == TavTraceWriteFailed && status.reason == firstReason
               ? 0
               : 4;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, std::to_string(TavTraceWriting) + " -\n" +
                            std::to_string(TavTraceWriteFailed) +
                            " File too large " + path + "\n");
  // One error line for the whole run.
  EXPECT_EQ(result.err,
            "[TavRuntime] ERROR: Failed to write VCD trace file \"" + path +
                "\"; the trace is incomplete.\n");
  EXPECT_LE(fs::file_size(path), 4096u);
}

// A 1-bit and a 12-bit signal; the small buffer makes the run swap often,
// so flushes meet buffers queued, being encoded and half filled.
const TraceModelDescription &flushModel() {
  static const TraceModelDescription model(
      "top", {{{"clk"}, 1}, {{"n/count"}, 12}}, 10);
  return model;
}

/// The changes of step `step` (from 1): the clock every step, the count on
/// every third one.
std::vector<Change> changesOf(uint64_t step) {
  std::vector<Change> changes{{0, {step & 1}}};
  if (step % 3 == 0)
    changes.push_back({1, {step * 7}});
  return changes;
}

uint64_t timeOf(uint64_t step) { return 500 * step; }

/// The file's text after `steps` steps: up to the flush when `deleted` is
/// false (no final timestamp), at deletion otherwise.
std::string expectedAfter(uint64_t steps, bool deleted) {
  ExpectedVCD vcd(flushModel(),
                  vcdHeader("top", " $var wire 1 ! clk $end\n"
                                   " $scope module n $end\n"
                                   "  $var wire 12 \" count $end\n"
                                   " $upscope $end\n"));
  vcd.initial({0, {0}});
  vcd.initial({1, {0}});
  for (uint64_t step = 1; step <= steps; ++step) {
    for (const Change &change : changesOf(step))
      vcd.record(change);
    vcd.step(timeOf(step));
  }
  std::string text = vcd.finish(timeOf(steps));
  if (!deleted)
    text.erase(text.rfind('#'));
  return text;
}

/// An initialised instance of the model tracing into a scratch directory.
struct FlushRun {
  FlushRun() { run.initialized(); }
  std::string file() const { return readWholeFile(path); }

  ScratchDirectory dir;
  std::string path = dir.file("run.vcd");
  std::string args = "vcd;traceFile=" + path;
  TracedModel run{flushModel(), args.c_str()};
};

TEST(TraceFlush, FileOnDiskIsTheTraceSoFar) {
  constexpr uint64_t Steps = 120;
  const std::vector<std::vector<uint64_t>> flushPlans = {
      {}, {1}, {2, 3}, {7, 50, 51, 119}, {Steps}};
  for (const std::vector<uint64_t> &plan : flushPlans) {
    std::string planText;
    for (uint64_t at : plan)
      planText += std::to_string(at) + " ";
    SCOPED_TRACE("flushes after steps " + planText);
    FlushRun flush;
    TracedModel &run = flush.run;
    size_t next = 0;
    for (uint64_t step = 1; step <= Steps; ++step) {
      for (const Change &change : changesOf(step))
        run.record(change);
      run.setTime(timeOf(step));
      run.eval();
      if (next < plan.size() && plan[next] == step) {
        ++next;
        tavRuntimeFlushTrace(run.header);
        EXPECT_EQ(firstDifference(flush.file(), expectedAfter(step, false)), "")
            << "at step " << step;
      }
    }
    run.remove();
    EXPECT_EQ(firstDifference(flush.file(), expectedAfter(Steps, true)), "");
  }
}

// Records of the step in progress stay with it: they reach the file only
// with that step, and the model goes on writing behind them.
TEST(TraceFlush, RecordsAfterTheLastStepWaitForTheirStep) {
  FlushRun flush;
  TracedModel &run = flush.run;
  for (uint64_t step = 1; step <= 40; ++step) {
    std::vector<Change> changes = changesOf(step);
    run.record(changes[0]);
    if (step == 20 || step == 33) {
      tavRuntimeFlushTrace(run.header);
      // The clock's record (two words) is all that is left.
      EXPECT_EQ(run.header->traceBufferSize, 2u);
      EXPECT_EQ(firstDifference(flush.file(), expectedAfter(step - 1, false)),
                "");
    }
    for (size_t i = 1; i < changes.size(); ++i)
      run.record(changes[i]);
    run.setTime(timeOf(step));
    run.eval();
  }
  run.remove();
  EXPECT_EQ(firstDifference(flush.file(), expectedAfter(40, true)), "");
}

#ifdef QUORV_LIBFST_ENABLED
/// The signals of the FST file as gtkwave's fst2vcd reads them; empty when
/// it cannot be read.
std::map<std::string, SignalHistory> fstSignals(const std::string &fst) {
  std::string error;
  return readVCD(fstAsVCD(QUORV_TAV_FST2VCD, fst), error);
}

// An FST file is readable only when closed: flushes may split its blocks,
// and with them the order of the changes within a time, but must not change
// the waveform.
TEST(TraceFlush, FSTWaveformIsTheSameWithFlushes) {
  ASSERT_NE(std::string(QUORV_TAV_FST2VCD), "")
      << "gtkwave's fst2vcd was not found; run scripts/install-deps.sh";
  ScratchDirectory dir;
  std::vector<std::map<std::string, SignalHistory>> runs;
  for (uint64_t flushEvery : {0, 1, 7}) {
    std::string path = dir.file("run" + std::to_string(flushEvery) + ".fst");
    std::string args = "fst;traceFile=" + path;
    TracedModel run(flushModel(), args.c_str());
    run.initialized();
    for (uint64_t step = 1; step <= 200; ++step) {
      for (const Change &change : changesOf(step))
        run.record(change);
      run.setTime(timeOf(step));
      run.eval();
      if (flushEvery && step % flushEvery == 0)
        tavRuntimeFlushTrace(run.header);
    }
    run.remove();
    runs.push_back(fstSignals(path));
    ASSERT_EQ(runs.back().size(), 2u) << "fst2vcd could not read " << path;
  }
  const SignalHistory &count = runs[0]["top.n.count"];
  ASSERT_EQ(count.changes.size(), 67u);
  EXPECT_EQ(count.changes.back(),
            std::make_pair(timeOf(197), std::string("10101101010")));
  for (size_t i = 1; i < runs.size(); ++i)
    for (const auto &[name, history] : runs[0]) {
      SCOPED_TRACE(name);
      EXPECT_EQ(runs[i][name].changes, history.changes);
    }
}
#endif

TEST(TraceFlush, WithoutATraceFileItDoesNothing) {
  ScratchDirectory dir;
  TraceModelDescription model("top", {{{"sig"}, 8}}, 16);
  const TavRuntimeModelInfo plain{TAV_RUNTIME_API_VERSION, 16, "plain",
                                  nullptr};
  std::string missingVCD = "vcd;traceFile=" + dir.file("none/x.vcd");
  std::string missingFST = "fst;traceFile=" + dir.file("none/x.fst");
  for (const std::string &args :
       {std::string(), std::string("debug"), missingVCD, missingFST}) {
    SCOPED_TRACE(args);
    TracedModel run(model, args.c_str());
    run.record(Change{0, {5}});
    tavRuntimeFlushTrace(run.header); // before initialisation
    run.initialized();
    run.record(Change{0, {6}});
    run.eval();
    run.record(Change{0, {7}});
    tavRuntimeFlushTrace(run.header);
    // Nothing traces, so nothing was taken out of the buffer.
    EXPECT_EQ(run.header->traceBufferSize, 6u);
  }
  TavState *header = tavRuntimeAllocateInstance(&plain, "vcd");
  tavRuntimeFlushTrace(header);
  tavRuntimeDeleteInstance(header);
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(TraceStatus, MisuseIsFatal) {
  TraceModelDescription model("top", {{{"sig"}, 8}}, 16);
  struct Misuse {
    const char *name;
    std::function<void()> call;
    const char *message;
  };
  const std::vector<Misuse> misuses = {
      {"null status",
       [&] {
         tavRuntimeGetTraceStatus(tavRuntimeAllocateInstance(&model.info, ""),
                                  nullptr);
       },
       "Trace status pointer is null"},
      {"status of null",
       [] {
         TavTraceStatus status;
         tavRuntimeGetTraceStatus(nullptr, &status);
       },
       "State pointer is null"},
      {"flush of null", [] { tavRuntimeFlushTrace(nullptr); },
       "State pointer is null"},
      {"flush of a foreign block",
       [] {
         alignas(16) unsigned char block[64] = {};
         tavRuntimeFlushTrace(reinterpret_cast<TavState *>(block));
       },
       "Incorrect magic number for state"},
  };
  for (const Misuse &misuse : misuses) {
    SCOPED_TRACE(misuse.name);
    ChildResult result = runInChild(misuse.call);
    EXPECT_EQ(result.signal, SIGABRT);
    EXPECT_EQ(result.err, std::string("[TavRuntime] Internal Error: ") +
                              misuse.message + "\n");
  }
}

TEST(APICallbacks, CNameGivesTheSameTable) {
  EXPECT_EQ(tavRuntimeGetAPICallbacks(),
            quorv::tav::runtime::getTavRuntimeAPICallbacks());
}

} // namespace
