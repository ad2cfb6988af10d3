//===- SignalRescueE2ETest.cpp - Traces of runs that end on a signal ------===//
//
// A host program (SignalEndHost.cpp) runs the trace-end model and then ends
// on a signal with the instance alive; with "traceSignals" its trace file
// must equal the clean run's (the instance deleted), the steps lent to the
// model included, and the process must end as it would without the runtime.
// FST files are compared as gtkwave's fst2vcd reads them back.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "ScratchDirectory.h"
#include "Text.h"
#include "TraceEndsSupport.h"

#include "gtest/gtest.h"

#include <chrono>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorv::test;

namespace {

ChildResult runSignalEndHost(const std::string &end, const std::string &args,
                             uint64_t capacity, uint64_t steps) {
  return runEndHost(QUORV_TAV_SIGNAL_END_HOST, end, args, capacity, steps);
}

const char *const FatalMessage =
    "[TavRuntime] Internal Error: swapTraceBuffer called on model without "
    "trace instrumentation\n";

struct SignalEnd {
  const char *end;
  int signal;
  /// What the host prints on standard output and standard error.
  std::string out = "";
  std::string err = "";
};

/// Why a sanitizer keeps a row from ending as it would without it, or null.
const char *sanitizerPrevents(const SignalEnd &end) {
  (void)end;
  std::string name = end.end;
  if (name == "null-write" || name == "overflow") {
#ifdef __SANITIZE_ADDRESS__
    return "AddressSanitizer reports the fault itself and exits with its own "
           "status";
#endif
#ifdef __SANITIZE_THREAD__
    return "ThreadSanitizer reports the fault itself and exits with its own "
           "status";
#endif
  }
  return nullptr;
}

struct RunSize {
  uint64_t capacity;
  uint64_t steps;
};

struct Coverage {
  const char *name;
  /// Added to the argument string of both runs.
  std::string args;
};

} // namespace

// Each ending, between two evaluations: the file holds the whole run, what
// was still in the buffer lent to the model included, as the clean run's
// does, and nothing of a step the model had begun; the process ends on the same
// signal; a host's own SIGINT handler runs once, with the trace complete. A
// trace that keeps the last stretch of its run writes that stretch. A fatal
// error keeps the lent steps too.
TEST(SignalRescue, EveryEndingWritesTheWholeTrace) {
  const SignalEnd ends[] = {
      {"abort", SIGABRT},
      {"abort-mid-step", SIGABRT},
      {"null-write", SIGSEGV},
      {"sigterm", SIGTERM},
      {"sigint", SIGINT, "host handler call 1, trace complete\n"},
      {"sigxcpu", SIGXCPU},
      {"overflow", SIGSEGV},
      {"fatal", SIGABRT, "", FatalMessage}};
  const Coverage coverages[] = {{"full", ""}, {"recorder", ";traceKeep=2ps"}};
  const RunSize runs[] = {{40, 500}, {uint64_t(1) << 16, 30000}};
  for (TraceFormat format : traceFormats()) {
    for (const Coverage &coverage : coverages) {
      for (const RunSize &run : runs) {
        ScratchDirectory dir;
        std::string reference = dir.file("clean" + format.suffix);
        ChildResult clean =
            runSignalEndHost("delete", format.args(reference) + coverage.args,
                             run.capacity, run.steps);
        ASSERT_EQ(clean.exitCode, 0) << clean.err;
        std::string expected = traceText(format, reference);
        ASSERT_NE(expected, "");
        for (const SignalEnd &end : ends) {
          SCOPED_TRACE(format.suffix + " " + coverage.name + " " + end.end +
                       " capacity " + std::to_string(run.capacity));
          if (const char *reason = sanitizerPrevents(end)) {
            std::printf("skipped %s: %s\n", end.end, reason);
            continue;
          }
          std::string path = dir.file(std::string(end.end) + format.suffix);
          ChildResult result = runSignalEndHost(
              end.end, format.args(path) + coverage.args + ";traceSignals",
              run.capacity, run.steps);
          EXPECT_EQ(result.signal, end.signal) << result.exitCode;
          EXPECT_EQ(result.out, end.out);
          EXPECT_EQ(result.err, end.err);
          EXPECT_EQ(firstDifference(traceText(format, path), expected), "");
        }
      }
    }
  }
}

// A host's SIGINT handler that lets the process go on finds the trace
// complete; the steps after it are not traced, swaps that outnumber the
// buffers included, and the deletion ends the run cleanly.
TEST(SignalRescue, HostHandlerThatReturns) {
  for (TraceFormat format : traceFormats()) {
    SCOPED_TRACE(format.suffix);
    ScratchDirectory dir;
    std::string reference = dir.file("clean" + format.suffix);
    ASSERT_EQ(
        runSignalEndHost("delete", format.args(reference), 40, 500).exitCode,
        0);
    std::string path = dir.file("returns" + format.suffix);
    ChildResult result = runSignalEndHost(
        "sigint-returns", format.args(path) + ";traceSignals", 40, 500);
    EXPECT_EQ(result.exitCode, 0) << result.signal;
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(
        firstDifference(traceText(format, path), traceText(format, reference)),
        "");
  }
}

// Without the key, not one disposition changes; with it, every one but a
// signal the host ignores is the runtime's.
TEST(SignalRescue, HandlersOnlyWithTheKey) {
  // In the host's order: SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTERM,
  // SIGINT, SIGHUP (ignored by the host), SIGXCPU.
  auto dispositions = [](const char *others) {
    std::string text;
    for (int signal : {6, 11, 7, 8, 4, 15, 2, 1, 24})
      text += std::to_string(signal) + " " + (signal == 1 ? "host's" : others) +
              "\n";
    return text;
  };
  ScratchDirectory dir;
  ChildResult without = runSignalEndHost(
      "handlers", "vcd;traceFile=" + dir.file("a.vcd"), 40, 50);
  EXPECT_EQ(without.exitCode, 0) << without.err;
  EXPECT_EQ(without.out, dispositions("host's"));
  ChildResult with = runSignalEndHost(
      "handlers", "vcd;traceSignals;traceFile=" + dir.file("b.vcd"), 40, 50);
  EXPECT_EQ(with.exitCode, 0) << with.err;
  EXPECT_EQ(with.out, dispositions("replaced"));
}

// The rescue says what it does, under "debug", as the last two lines.
TEST(SignalRescue, DebugLines) {
  ScratchDirectory dir;
  ChildResult result = runSignalEndHost(
      "sigterm", "vcd;debug;traceSignals;traceFile=" + dir.file("t.vcd"), 40,
      50);
  EXPECT_EQ(result.signal, SIGTERM);
  const std::string last =
      "[TavRuntime] Caught signal 15 (SIGTERM): writing every trace before "
      "the process ends\n"
      "[TavRuntime] Traces written; raising signal 15 again\n";
  ASSERT_GE(result.out.size(), last.size());
  EXPECT_EQ(result.out.substr(result.out.size() - last.size()), last);
}

// A worker that a FIFO without a reader holds up costs the rescue its bound
// and no more: the process still ends on its signal. A second signal during
// that wait ends it at once, with the second signal.
TEST(SignalRescue, StuckWorkerAndSecondSignal) {
  struct Row {
    const char *end;
    int signal;
    std::chrono::seconds atMost;
  };
  const Row rows[] = {{"sigterm", SIGTERM, std::chrono::seconds(10)},
                      {"two-signals", SIGINT, std::chrono::seconds(3)}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.end);
#ifdef __SANITIZE_THREAD__
    if (row.signal == SIGINT) {
      std::printf("skipped %s: ThreadSanitizer holds a second signal back "
                  "until the first one's handler returns\n",
                  row.end);
      continue;
    }
#endif
    ScratchDirectory dir;
    std::string fifo = dir.file("stuck.vcd");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto start = std::chrono::steady_clock::now();
    ChildResult result = runSignalEndHost(
        row.end, "vcd;traceSignals;traceFile=" + fifo, 1 << 14, 4000);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.signal, row.signal) << result.exitCode << result.err;
    EXPECT_LT(took, row.atMost);
  }
}

// A forked child keeps the handlers: its abort() writes out its own trace
// and leaves the parent's alone, which the parent completes.
TEST(SignalRescue, ForkedChildRescuesItsOwnTrace) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer starts no thread in a child of a process "
                  "with threads";
#endif
  for (TraceFormat format : traceFormats()) {
    SCOPED_TRACE(format.suffix);
    ScratchDirectory dir;
    std::string reference = dir.file("clean" + format.suffix);
    ASSERT_EQ(
        runSignalEndHost("delete", format.args(reference), 40, 500).exitCode,
        0);
    std::string expected = traceText(format, reference);
    std::string path = dir.file("forked" + format.suffix);
    ChildResult result =
        runSignalEndHost("fork", format.args(path) + ";traceSignals", 40, 500);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "child: signal 6\n");
    EXPECT_EQ(firstDifference(traceText(format, path), expected), "");
    EXPECT_EQ(firstDifference(traceText(format, path + ".child"), expected),
              "");
  }
}
