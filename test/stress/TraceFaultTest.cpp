//===- TraceFaultTest.cpp - Broken trace files and unusual lifecycles -----===//
//
// Through the shared library, each scenario in a child process of its own so
// that its exit, its messages and the files it leaves can be checked whole.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "ModelDriver.h"
#include "ScratchDirectory.h"
#include "StressModel.h"

#include "quorv/TavRuntime.h"

#include "gtest/gtest.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace quorv::test;

namespace {

/// Runs a stress model instance with `args` for `steps` evaluations in a
/// child; `initialize` false leaves out the initialisation call.
ChildResult runModel(const std::string &args, unsigned steps,
                     bool initialize = true) {
  return runInChild([&] {
    auto model = makeStressModel(5);
    TracedModel traced(*model, args.c_str());
    StressStimulus stimulus(*model, 42);
    if (initialize)
      traced.initialized();
    for (unsigned step = 0; step < steps; ++step) {
      stimulus.evaluate(traced);
      traced.eval();
    }
  });
}

void expectCleanExit(const ChildResult &result) {
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.signal, 0);
}

// Every write fails: the simulation runs to its end and the loss is reported
// once, whether it shows at the first flush or only at close. The full
// device is a node of our own with the numbers of /dev/full, in the scratch
// directory, never the real one; only root may make it.
TEST(TraceFaultTest, FullDeviceReportsIncompleteTraceOnce) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "making a device node needs root";
  ScratchDirectory dir;
  std::string full = dir.file("full");
  ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  for (unsigned steps : {0u, 5000u}) {
    SCOPED_TRACE(steps);
    ChildResult result = runModel("vcd;traceFile=" + full, steps);
    expectCleanExit(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "[TavRuntime] ERROR: Failed to write VCD trace file "
                          "\"" +
                              full + "\"; the trace is incomplete.\n");
  }
  struct stat status;
  ASSERT_EQ(::lstat(full.c_str(), &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
}

// Without initialisation no worker ever ran: swaps hand back the same array,
// and deletion writes no file and says nothing.
TEST(TraceFaultTest, DeletionWithoutInitialization) {
  ScratchDirectory dir;
  for (const std::string &args :
       {"vcd;traceFile=" + dir.file("never.vcd"), std::string("")}) {
    SCOPED_TRACE(args);
    ChildResult result = runModel(args, 500, /*initialize=*/false);
    expectCleanExit(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));

  ChildResult plain = runInChild([] {
    TavRuntimeModelInfo info = {TAV_RUNTIME_API_VERSION, 8, "plain", nullptr};
    tavRuntimeDeleteInstance(tavRuntimeAllocateInstance(&info, "vcd;debug"));
  });
  expectCleanExit(plain);
}

// The second announcement changes nothing: one header, the initial values of
// the first, and every record of both halves of the run.
TEST(TraceFaultTest, SecondOnInitializedIsIgnored) {
  ScratchDirectory dir;
  std::string path = dir.file("twice.vcd");
  auto model = makeStressModel(5);
  const unsigned Steps = 2000;
  ChildResult result = runInChild([&] {
    std::string args = "vcd;traceFile=" + path;
    TracedModel traced(*model, args.c_str());
    StressStimulus stimulus(*model, 3);
    traced.initialized();
    for (unsigned step = 0; step < Steps; ++step) {
      if (step == Steps / 2) {
        // A changed value would show if the header were written again.
        traced.storage()[model->stateOffset(0)] = 1;
        traced.initialized();
      }
      stimulus.evaluate(traced);
      traced.eval();
    }
  });
  expectCleanExit(result);
  EXPECT_EQ(result.err, "");
  StressStimulus stimulus(*model, 3);
  for (unsigned step = 0; step < Steps; ++step)
    stimulus.evaluate(nullptr);
  EXPECT_EQ(firstDifference(readWholeFile(path), stimulus.expectedFile()), "");
}

} // namespace
