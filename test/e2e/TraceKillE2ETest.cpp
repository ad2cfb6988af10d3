//===- TraceKillE2ETest.cpp - What a run killed outright leaves -----------===//
//
// SIGKILL gives the runtime no say: the file holds what its writes had put
// in the kernel by then. Every buffer the model has handed over is to be
// there once the worker has had its time, whether or not more buffers
// follow.
//
//===----------------------------------------------------------------------===//

#include "TraceControlScenario.h"

#include "gtest/gtest.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace quorv::test;

namespace {

uint64_t sizeOf(const std::string &path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? uint64_t(status.st_size) : 0;
}

// The model stops and waits, its last buffer handed over; nothing flushes
// the trace. Each row runs a number of steps; the steps before the last
// swap were all handed over.
TEST(TraceKill, HandedOverStepsReachTheFileWhileTheModelWaits) {
  const TraceFormat vcd{"vcd", ".vcd"};
  for (uint64_t steps : {3, 20, 59}) {
    SCOPED_TRACE(steps);
    ScratchDirectory dir;
    std::string path = dir.file("k.vcd");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      TraceModelDescription model("ctl", controlTaps(), Capacity);
      TracedModel traced(model, vcd.args(path).c_str());
      for (size_t tap = 0; tap < model.numTaps(); ++tap)
        traced.setValue({tap, valueOf(model.bits(tap), 1000, tap)});
      traced.initialized();
      // The first step whose records may still be in the lent buffer: the
      // one during which the model swapped last.
      uint64_t lent = 0;
      for (uint64_t step = 0; step < steps; ++step) {
        unsigned swaps = traced.swaps;
        writeStep(traced, step, 0);
        if (traced.swaps != swaps)
          lent = step;
      }
      ssize_t written = write(ready[1], &lent, sizeof(lent));
      (void)written;
      for (;;)
        pause();
    }
    close(ready[1]);
    uint64_t lent = 0;
    ASSERT_EQ(read(ready[0], &lent, sizeof(lent)), ssize_t(sizeof(lent)));
    close(ready[0]);
    // The file of a clean run of the steps handed over, but for the final
    // timestamp line that its deletion wrote: the least the file must hold.
    std::string handedOverPath = dir.file("handed.vcd");
    RunPlan plan;
    plan.steps = lent;
    ASSERT_EQ(tracedRun(vcd, handedOverPath, plan).exitCode, 0);
    std::string handedOver = readWholeFile(handedOverPath);
    handedOver.resize(handedOver.rfind('#'));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sizeOf(path) < handedOver.size() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string full = dir.file("full.vcd");
    plan.steps = steps;
    ASSERT_EQ(tracedRun(vcd, full, plan).exitCode, 0);
    std::string killed = readWholeFile(path);
    EXPECT_GE(killed.size(), handedOver.size());
    EXPECT_EQ(
        firstDifference(killed, readWholeFile(full).substr(0, killed.size())),
        "");
  }
}

} // namespace
