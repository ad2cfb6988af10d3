//===- TraceEndsE2ETest.cpp - Traces at every end of a run ----------------===//
//
// A host program ends the same traced run in different ways; each trace
// file must equal the file of the clean run (the instance deleted) up to the
// point the end reached. FST files are compared as gtkwave's fst2vcd reads
// them back.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "ScratchDirectory.h"
#include "Text.h"
#include "TraceEndsModel.h"
#include "TraceEndsSupport.h"

#include "gtest/gtest.h"

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace quorv::test;

namespace {

const char *const FatalMessage =
    "[TavRuntime] Internal Error: swapTraceBuffer called on model without "
    "trace instrumentation\n";

struct EndCase {
  const char *end;
  /// The host's exit code, or -1 when it is killed by SIGABRT.
  int exitCode;
  /// Lines of the clean run's VCD file that this end does not reach.
  unsigned missingLines;
};

struct RunSize {
  uint64_t capacity;
  uint64_t steps;
};

// Small buffers swap hundreds of times; 2^20-word ones leave most of the run
// in the queue or lent to the model when the run ends. A fatal error writes
// out what was handed over, which is all but the final timestamp line. A
// delete from a static destructor, after the trace was completed at exit,
// changes nothing.
TEST(TraceEnds, EveryEndCompletesTheTrace) {
  const EndCase ends[] = {{"return", 0, 0},
                          {"exit", 0, 0},
                          {"static-delete", 0, 0},
                          {"fatal", -1, 1}};
  const RunSize runs[] = {{40, 500}, {uint64_t(1) << 20, 400000}};
  for (TraceFormat format : traceFormats()) {
    for (const RunSize &run : runs) {
      ScratchDirectory dir;
      std::string reference = dir.file("clean" + format.suffix);
      ChildResult clean = runTraceEndHost("delete", format.args(reference),
                                          run.capacity, run.steps);
      ASSERT_EQ(clean.exitCode, 0) << clean.err;
      ASSERT_EQ(clean.out + clean.err, "");
      std::string expected = traceText(format, reference);
      ASSERT_NE(expected, "");
      for (const EndCase &end : ends) {
        SCOPED_TRACE(format.suffix + " " + end.end + " capacity " +
                     std::to_string(run.capacity));
        std::string path = dir.file(std::string(end.end) + format.suffix);
        ChildResult result = runTraceEndHost(end.end, format.args(path),
                                             run.capacity, run.steps);
        if (end.exitCode < 0) {
          EXPECT_EQ(result.signal, SIGABRT);
          EXPECT_EQ(result.err, FatalMessage);
          EXPECT_EQ(result.out, "printed before the failure\n");
        } else {
          EXPECT_EQ(result.exitCode, end.exitCode);
          EXPECT_EQ(result.out + result.err, "");
        }
        std::string text = traceText(format, path);
        // FST repeats no time, so no line of its text is missing.
        std::string wanted = format.isFST()
                                 ? expected
                                 : withoutLastLines(expected, end.missingLines);
        EXPECT_EQ(firstDifference(text, wanted), "");
        EXPECT_EQ(text.size(), wanted.size());
        EXPECT_EQ(filesIn(dir.path).count(path + ".hier"), 0u);
      }
    }
  }
}

// A worker that cannot write (a FIFO nobody reads) holds the fatal error
// up only for a bounded time: the process still aborts, with its message.
// The trace of an instance made after the stuck one is written out all the
// same, as at any other fatal error.
TEST(TraceEnds, FatalErrorDoesNotWaitForAStuckWorker) {
  const RunSize run = {40, 500};
  for (TraceFormat format : traceFormats()) {
    SCOPED_TRACE(format.suffix);
    ScratchDirectory dir;
    std::string fifo = dir.file("stuck.vcd");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string reference = dir.file("clean" + format.suffix);
    ASSERT_EQ(runTraceEndHost("delete", format.args(reference), run.capacity,
                              run.steps)
                  .exitCode,
              0);
    std::string expected = traceText(format, reference);
    ASSERT_NE(expected, "");
    std::string path = dir.file("beside" + format.suffix);
    ChildResult result = runInChild([&] {
      // A reader that never reads: the worker's first write of more than the
      // pipe holds blocks for good.
      if (::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) < 0)
        return 4;
      TraceModelDescription model("ends", traceEndsTaps(), 1 << 14);
      TracedModel traced(model, ("vcd;traceFile=" + fifo).c_str());
      traced.initialized();
      runTraceEndsSteps(traced, 0, 4000);
      if (traced.swaps == 0)
        return 5;
      TraceModelDescription besideModel("ends", traceEndsTaps(), run.capacity);
      TracedModel beside(besideModel, format.args(path).c_str());
      beside.initialized();
      runTraceEndsSteps(beside, 0, run.steps);
      if (beside.header->traceBufferSize != 0)
        beside.swap();
      TavRuntimeModelInfo plain = {TAV_RUNTIME_API_VERSION, 8, "plain",
                                   nullptr};
      quorv::tav::runtime::getTavRuntimeAPICallbacks()->swapTraceBuffer(
          tavRuntimeAllocateInstance(&plain, nullptr) + 1);
      return 3;
    });
    EXPECT_EQ(result.signal, SIGABRT) << result.exitCode;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, FatalMessage);
    std::string wanted =
        format.isFST() ? expected : withoutLastLines(expected, 1);
    EXPECT_EQ(firstDifference(traceText(format, path), wanted), "");
  }
}

// The handler ran on the host's simulation thread in every run, never on
// a trace worker, and the host could end its run on the flag.
TEST(TraceEnds, InterruptReachesTheHostThread) {
  for (TraceFormat format : traceFormats()) {
    ScratchDirectory dir;
    for (int run = 0; run < 20; ++run) {
      SCOPED_TRACE(format.suffix + " run " + std::to_string(run));
      std::string path = dir.file("interrupted" + format.suffix);
      ChildResult result =
          runTraceEndHost("sigint", format.args(path), 64, 2000);
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.exitCode, 0) << result.out;
      EXPECT_EQ(result.err, "");
      EXPECT_NE(traceText(format, path), "");
    }
  }
}

} // namespace
