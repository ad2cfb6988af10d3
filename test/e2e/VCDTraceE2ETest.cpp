//===- VCDTraceE2ETest.cpp - VCD files written through the library --------===//
//
// Models are driven through the shared library as a host and generated code
// drive it. Scenarios whose messages or file names carry instance IDs run in
// a fresh child process, where IDs start at 0.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "ScratchDirectory.h"
#include "VCDTraceScenario.h"

#include "gtest/gtest.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace quorv::test;
namespace fs = std::filesystem;

namespace {

size_t threadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto &entry :
       fs::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// A buffer of 16 words holds a handful of records, so the run swaps hundreds
// of times and the four buffers keep cycling between model and worker.
TEST(VCDTrace, FileEqualsWhatTheModelWroteStepByStep) {
  ScratchDirectory dir;
  TraceModelDescription model("traced", scenarioTaps(), 16);
  std::string path = dir.file("run.vcd");
  ChildResult result = traceScenario(model, path, 1, 3000, 500, 500);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out + result.err, "");

  std::string expected = runScenario(model, "traced", 1, nullptr, 3000);
  std::string actual = readWholeFile(path);
  EXPECT_EQ(firstDifference(actual, expected), "");
  EXPECT_EQ(actual.size(), expected.size());
}

// VCD readers know no negative times: the model's unsigned time must come
// out unsigned from the buffers as well as in the final line.
TEST(VCDTrace, TimesFrom2To63Up) {
  ScratchDirectory dir;
  TraceModelDescription model("traced", scenarioTaps(), 16);
  std::string path = dir.file("late.vcd");
  const uint64_t timeStep = uint64_t(1) << 56;
  EXPECT_EQ(traceScenario(model, path, 2, 200, timeStep, 0).exitCode, 0);

  std::string expected =
      runScenario(model, "traced", 2, nullptr, 200, timeStep);
  EXPECT_NE(expected.find("\n#9223372036854775808\n"), std::string::npos);
  EXPECT_EQ(firstDifference(readWholeFile(path), expected), "");
}

TEST(VCDTrace, SeveralInstancesOfOneModelWriteSeparateDefaultFiles) {
  ScratchDirectory dir;
  // Spaces, slashes and backslashes cannot stand in a file name.
  TraceModelDescription model("my core/alu\\x", scenarioTaps(), 16);
  const uint64_t steps = 400;
  ChildResult result = runInChild([&] {
    if (chdir(dir.path.c_str()) != 0)
      return 1;
    TracedModel a(model, "vcd"), b(model, "vcd"), c(model, "vcd");
    TracedModel *instances[] = {&a, &b, &c};
    ExpectedVCD ignored(model, "");
    for (uint64_t i = 0; i < 3; ++i)
      Scenario(model, 10 + i).start(instances[i], ignored);
    for (uint64_t step = 0; step < steps; ++step)
      for (uint64_t i = 0; i < 3; ++i)
        Scenario(model, 10 + i)
            .cycle(instances[i], ignored, step, (step + 1) * 500);
    for (TracedModel *instance : instances)
      instance->remove();
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  for (uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::string file = dir.file("my_core_alu_x_" + std::to_string(i) + ".vcd");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(firstDifference(
                  readWholeFile(file),
                  runScenario(model, "my_core/alu\\x", 10 + i, nullptr, steps)),
              "");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 3);
}

// The default path is fixed when the instance is allocated; a relative
// "traceFile" is opened where the host stands at initialisation.
TEST(VCDTrace, TraceFileRelativeAbsoluteAndDefault) {
  ScratchDirectory allocated, initialized;
  TraceModelDescription model("p", scenarioTaps(), 16);
  std::string absolute = initialized.file("abs.vcd");
  ChildResult result = runInChild([&] {
    if (chdir(allocated.path.c_str()) != 0)
      return 1;
    std::string absoluteArgs = "vcd;traceFile=" + absolute;
    TracedModel byDefault(model, "vcd"),
        relative(model, "vcd;traceFile=sub/rel.vcd"),
        byAbsolute(model, absoluteArgs.c_str()),
        withoutValue(model, "vcd;traceFile");
    if (chdir(initialized.path.c_str()) != 0 || !fs::create_directory("sub"))
      return 2;
    runScenario(model, "p", 0, &byDefault, 50);
    runScenario(model, "p", 1, &relative, 50);
    runScenario(model, "p", 2, &byAbsolute, 50);
    runScenario(model, "p", 3, &withoutValue, 50);
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  const std::string files[] = {allocated.file("p_0.vcd"),
                               initialized.file("sub/rel.vcd"), absolute,
                               allocated.file("p_3.vcd")};
  for (uint64_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(firstDifference(readWholeFile(files[i]),
                              runScenario(model, "p", i, nullptr, 50)),
              "");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(allocated.path), {}), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(initialized.path), {}), 2);
}

// With a file that cannot be opened the instance runs on without a worker:
// swaps hand back the same array and deletion writes and prints nothing of
// the trace.
TEST(VCDTrace, UnopenableFileWarnsOnceAndTracesNothing) {
  ScratchDirectory dir;
  TraceModelDescription model("u", scenarioTaps(), 16);
  std::string path = dir.file("missing/x.vcd");
  ChildResult result = runInChild([&] {
    std::string args = "vcd;debug;traceFile=" + path;
    TracedModel traced(model, args.c_str());
    size_t threads = threadCount();
    traced.initialized();
    if (threadCount() != threads)
      return 1;
    uint64_t *first = traced.buffer;
    for (int i = 0; i < 8; ++i)
      traced.record({5, {1, 2}});
    if (traced.swaps != 1 || traced.buffer != first)
      return 2;
    traced.eval();
    traced.remove();
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err,
            "[TavRuntime] WARNING: Unable to open VCD trace file \"" + path +
                "\" for writing. No trace will be produced.\n");
  EXPECT_EQ(result.out,
            "[TavRuntime] Argument string for instance ID 0: vcd;debug;"
            "traceFile=" +
                path +
                "\n"
                "[TavRuntime] Parsed argument(s):\n"
                "[TavRuntime]   debug\n"
                "[TavRuntime]   traceFile = \"" +
                path +
                "\"\n"
                "[TavRuntime]   vcd\n"
                "[TavRuntime] Created instance of model \"u\" with ID 0\n"
                "[TavRuntime] Model \"u\" has trace instrumentation.\n"
                "[TavRuntime] Instance with ID 0 initialized\n"
                "[TavRuntime] Consuming trace buffer of size 15 for instance "
                "ID 0\n"
                "[TavRuntime] Deleting instance of model \"u\" with ID 0 "
                "after 1 step(s)\n");
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(VCDTrace, DebugMessagesInOrder) {
  ScratchDirectory dir;
  TraceModelDescription model("ord", {{{"clk"}, 1}}, 4);
  ChildResult result = runInChild([&] {
    if (chdir(dir.path.c_str()) != 0)
      return 1;
    TracedModel traced(model, "vcd;debug");
    size_t threads = threadCount();
    traced.initialized();
    if (threadCount() <= threads)
      return 2;
    for (uint64_t step = 0; step < 3; ++step) {
      traced.record({0, {step & 1}});
      traced.setTime(10 * (step + 1));
      traced.eval();
    }
    traced.remove();
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  std::string path = dir.file("ord_0.vcd");
  EXPECT_EQ(result.out,
            "[TavRuntime] Argument string for instance ID 0: vcd;debug\n"
            "[TavRuntime] Parsed argument(s):\n"
            "[TavRuntime]   debug\n"
            "[TavRuntime]   vcd\n"
            "[TavRuntime] Created instance of model \"ord\" with ID 0\n"
            "[TavRuntime] Model \"ord\" has trace instrumentation.\n"
            "[TavRuntime] Created VCD trace file: \"" +
                path +
                "\"\n"
                "[TavRuntime] Starting trace worker thread.\n"
                "[TavRuntime] Instance with ID 0 initialized\n"
                "[TavRuntime] Consuming trace buffer of size 4 for instance "
                "ID 0\n"
                "[TavRuntime] Deleting instance of model \"ord\" with ID 0 "
                "after 3 step(s)\n"
                "[TavRuntime] Trace worker thread finished.\n");
  EXPECT_EQ(readWholeFile(path), vcdHeader("ord", " $var wire 1 ! clk $end\n") +
                                     "0!\n"
                                     "#0\n0!\n#10\n1!\n#20\n0!\n#30\n#30\n");
}

} // namespace
