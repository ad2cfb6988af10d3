//===- InstanceStressTest.cpp - Many traced instances at once -------------===//
//
// Many instances of the shared library, each on its own host thread and
// traced to its own file through buffers of a few words, so that nearly every
// step swaps and the four buffers of each instance circle between the model,
// the queue, the worker and the pool all the time.
//
//===----------------------------------------------------------------------===//

#include "ModelDriver.h"
#include "ScratchDirectory.h"
#include "StressModel.h"
#include "Text.h"

#include "gtest/gtest.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace quorv::test;

namespace {

// A few seconds under ThreadSanitizer, which makes every hand-off dearer.
constexpr unsigned StepsPerInstance = 10000;
constexpr unsigned NumInstances = 36;

/// Lets the threads begin their simulations together.
class StartingLine {
public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    condition.notify_all();
  }

private:
  std::mutex mutex;
  std::condition_variable condition;
  bool open = false;
};

TEST(InstanceStressTest, ConcurrentTinyBufferInstancesWriteCompleteFiles) {
  // Five words: every step writes at least four, so every step after the
  // first swaps at least once.
  auto model = makeStressModel(5);
  ScratchDirectory dir;
  StartingLine start;
  std::vector<std::string> expected(NumInstances);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < NumInstances; ++i) {
    threads.emplace_back([&, i] {
      std::string args =
          "vcd;traceFile=" + dir.file(std::to_string(i) + ".vcd");
      TracedModel traced(*model, args.c_str());
      StressStimulus stimulus(*model, 0x9e3779b97f4a7c15ULL * (i + 1));
      start.wait();
      traced.initialized();
      for (unsigned step = 0; step < StepsPerInstance; ++step) {
        stimulus.evaluate(traced);
        traced.eval();
      }
      expected[i] = stimulus.expectedFile();
      traced.remove();
    });
  }
  start.release();
  for (std::thread &thread : threads)
    thread.join();

  for (unsigned i = 0; i < NumInstances; ++i)
    EXPECT_EQ(
        firstDifference(readWholeFile(dir.file(std::to_string(i) + ".vcd")),
                        expected[i]),
        "")
        << "instance " << i;
}

} // namespace
