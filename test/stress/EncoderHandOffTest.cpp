//===- EncoderHandOffTest.cpp - Hand-off under a slow or held worker ------===//
//
// The encoder's own threads against an encode that is slow, or held back
// entirely until the instance is being deleted.
//
//===----------------------------------------------------------------------===//

#include "EncoderHandOff.h"
#include "ChildProcess.h"
#include "ScratchDirectory.h"
#include "StateBlock.h"
#include "StressModel.h"

#include "trace/TraceEncoder.h"
#include "trace/vcd/VCDTraceEncoder.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace quorv::test;
using namespace quorv::tav::runtime::impl;

namespace {

/// Runs `scenario` and fails the whole test program, rather than hanging it,
/// if it has not returned after a minute.
template <typename Scenario> void withoutDeadlock(Scenario &&scenario) {
  auto done = std::async(std::launch::async, std::forward<Scenario>(scenario));
  if (done.wait_for(std::chrono::minutes(1)) == std::future_status::timeout) {
    std::fprintf(stderr, "deadlock: the scenario did not finish\n");
    std::_Exit(1);
  }
  done.get();
}

/// Takes its time over every buffer and keeps the records it was given.
class SlowEncoder : public TraceEncoder {
public:
  SlowEncoder(const TavRuntimeModelInfo *info, TavState *state,
              uint32_t numBuffers)
      : TraceEncoder(info, state, numBuffers, false) {}

  std::vector<uint64_t> words;
  std::vector<const uint64_t *> arrays;

protected:
  bool initialize(const TavState *) override { return true; }
  void encode(TraceBuffer &buffer) override {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    arrays.push_back(buffer.data.get());
    words.insert(words.end(), buffer.data.get(),
                 buffer.data.get() + buffer.size);
  }
};

// With a single buffer (0 asks for one too) every swap waits until the worker
// has encoded the buffer and handed it back.
TEST(EncoderHandOffTest, SingleBufferWithSlowEncodeNeverDeadlocks) {
  for (uint32_t numBuffers : {0u, 1u}) {
    SCOPED_TRACE(numBuffers);
    TraceModelDescription model("slow", {{{"v"}, 64}}, 3);
    StateBlock block(model);
    TavState *state = block.header();
    SlowEncoder encoder(&model.info, state, numBuffers);
    const uint64_t *only = state->traceBuffer;
    std::vector<uint64_t> written;
    withoutDeadlock([&] {
      ModelDriver driver(model, state, throughEncoder(encoder));
      encoder.run(state);
      for (uint64_t step = 1; step <= 3000; ++step) {
        // Two records do not fit, so every record but the first swaps
        // first; some steps write nothing and only add to the last marker.
        if (step % 7 != 0) {
          driver.record(0, &step, 1);
          written.insert(written.end(), {0, step});
        }
        encoder.step(state);
      }
      encoder.finish(state);
    });
    EXPECT_EQ(encoder.words, written);
    EXPECT_EQ(std::count(encoder.arrays.begin(), encoder.arrays.end(), only),
              static_cast<long>(encoder.arrays.size()));
  }
}

/// The VCD writer whose worker waits at every buffer until the test opens
/// the gate.
class GatedVCDEncoder : public VCDTraceEncoder {
public:
  using VCDTraceEncoder::VCDTraceEncoder;

  void openGate() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
  void waitUntilEncoding() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return encoding; });
  }

protected:
  void encode(TraceBuffer &buffer) override {
    {
      std::unique_lock<std::mutex> lock(mutex);
      encoding = true;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
    }
    VCDTraceEncoder::encode(buffer);
  }

private:
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool encoding = false;
};

// The instance is deleted while one buffer is held in the worker, two are
// queued and the fourth is partly filled: all of them reach the file before
// it is closed.
TEST(EncoderHandOffTest, DeletionWithQueuedBuffersWritesThemAll) {
  // Room for any one step's records, so no step swaps twice and the test
  // can stop at the third swap with the worker held.
  auto model = makeStressModel(12);
  StateBlock block(*model);
  TavState *state = block.header();
  ScratchDirectory dir;
  std::string path = dir.file("queued.vcd");
  GatedVCDEncoder encoder(&model->info, state, path, false);
  ModelDriver driver(*model, state, throughEncoder(encoder));
  StressStimulus stimulus(*model, 7);

  encoder.run(state);
  // Three swaps: one buffer goes to the worker, two wait in the queue, and
  // the model writes into the last one.
  while (driver.swaps < 3) {
    stimulus.evaluate(driver);
    encoder.step(state);
  }
  encoder.waitUntilEncoding();
  ASSERT_NE(state->traceBufferSize, 0u);

  std::atomic<bool> finished{false};
  std::thread deleter([&] {
    encoder.finish(state);
    finished = true;
  });
  // finish waits for the held worker; give it time to get there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(finished);
  encoder.openGate();
  deleter.join();

  EXPECT_EQ(firstDifference(readWholeFile(path), stimulus.expectedFile()), "");
}

} // namespace
