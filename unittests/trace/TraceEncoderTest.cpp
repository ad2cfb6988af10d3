//===- TraceEncoderTest.cpp - Trace buffers and their hand-off ------------===//

#include "trace/TraceEncoder.h"
#include "EncoderHandOff.h"
#include "StateBlock.h"

#include "gtest/gtest.h"

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorv::tav::runtime::impl {
// Checks the trace encoder's buffer life cycle: lending an array to the model, swapping it for
// another, encoding, and the closing hooks. The fixture's driver writes records into the lent
// array and swaps through the connected encoder, while a recording subclass copies what reaches
// `encode` and logs the hooks under one mutex. Tests build an encoder, connect the driver, call
// `run`, write and step, then call `finish` before comparing what arrived. A gate in `encode` can
// hold the encoding side back, which makes the pool's state predictable. This comparison lets
// whole marker lists be checked at once.
static bool operator==(const TraceStepMarker &a, const TraceStepMarker &b) {
  return a.offset == b.offset && a.time == b.time && a.numSteps == b.numSteps;
}
} // namespace quorv::tav::runtime::impl

using namespace quorv::tav::runtime::impl;
using namespace quorv::test;

namespace {

struct Received {
  // Kept only to tell which array arrived; the contents are compared through `words`, a copy,
  // since the array may be lent out and overwritten again.
  const uint64_t *data;
  uint32_t size;
  int64_t firstStep;
  uint64_t firstTime;
  std::vector<TraceStepMarker> markers;
  std::vector<uint64_t> words;
};

/// Records every hook call and what `encode` receives. `encode` can be held
/// back: each call waits until the test has allowed one more.
class RecordingEncoder : public TraceEncoder {
public:
  RecordingEncoder(const TavRuntimeModelInfo *info, TavState *state,
                   uint32_t numBuffers, bool gated = false)
      : TraceEncoder(info, state, numBuffers, false), gated(gated) {}

  // Permits accumulate, and each gated `encode` uses up one, so a large count such as 100 opens
  // the gate for the rest of a short test.
  void allowEncodes(unsigned count) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      allowed += count;
    }
    changed.notify_all();
  }
  // `entered` is a running total raised before the gate, so this returns while the latest call may
  // still be held and has not yet been logged.
  void waitForEncodesEntered(unsigned count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return entered >= count; });
  }
  std::vector<std::string> hookLog() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
  std::vector<Received> receivedBuffers() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }

  // Set to false before `run` to exercise the path where the encoder refuses to start.
  bool initializeResult = true;

protected:
  bool initialize(const TavState *) override {
    note("initialize");
    return initializeResult;
  }
  void startUpWorker() override { note("startUpWorker"); }
  void encode(TraceBuffer &buffer) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++entered;
    // Test and encoder wait on the same condition variable for different conditions, so everyone
    // is woken and rechecks their own.
    changed.notify_all();
    changed.wait(lock, [&] { return !gated || allowed > 0; });
    if (gated)
      --allowed;
    // Logged directly because `note` would lock the mutex this call already holds.
    log.push_back("encode");
    received.push_back(
        {buffer.data.get(), buffer.size, buffer.firstStep, buffer.firstTime,
         buffer.stepMarkers,
         std::vector<uint64_t>(buffer.data.get(),
                               buffer.data.get() + buffer.size)});
  }
  void windDownWorker() override { note("windDownWorker"); }
  void finalize(const TavState *) override { note("finalize"); }

private:
  void note(const char *hook) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(hook);
  }

  bool gated;
  std::mutex mutex;
  std::condition_variable changed;
  unsigned allowed = 0, entered = 0;
  std::vector<std::string> log;
  std::vector<Received> received;
};

/// A model with one 64-bit tap, whose records are two words, the state
/// block it writes into and the driver that writes its records; `connect`
/// lends the driver the buffer of the test's encoder.
class TraceEncoderTest : public testing::Test {
protected:
  // Eight words hold four two-word records, so no test here may write more than four without a
  // swap.
  static constexpr uint32_t Capacity = 8;

  TavState *state() { return block.header(); }
  void connect(TraceEncoder &encoder) {
    driver.emplace(model, state(), throughEncoder(encoder));
  }

  /// Writes one record holding `value`, the way a compiled model does.
  void record(uint64_t value) { driver->record(0, &value, 1); }
  // The time goes into the state first, because the encoder is handed only the state and takes the
  // step's time from there.
  void step(TraceEncoder &encoder, int64_t time) {
    driver->setTime(static_cast<uint64_t>(time));
    encoder.step(state());
  }
  void swap() { driver->swap(); }
  /// The buffer the model writes into.
  uint64_t *buffer() { return driver->buffer; }
  /// Writes one record into each of three buffers and swaps after each;
  /// returns the four arrays the model wrote into, the last one still lent.
  std::vector<const uint64_t *> fillThreeBuffers() {
    // The first array is noted before any swap, so entry i is the array that received value i, and
    // entry 3 is the one still being written.
    std::vector<const uint64_t *> arrays{buffer()};
    for (uint64_t i = 0; i < 3; ++i) {
      record(i);
      swap();
      arrays.push_back(buffer());
    }
    return arrays;
  }

  // Must stay ahead of the members below: `info` refers into it and `block` is built from it.
  TraceModelDescription model{"m", {{{"x"}, 64}}, Capacity};
  const TavRuntimeModelInfo &info = model.info;
  StateBlock block{model};
  // Empty until `connect`, since a driver needs an encoder to swap through; recording or swapping
  // before that would dereference an empty optional.
  std::optional<ModelDriver> driver;
};

TEST(TraceBufferTest, NewResetAndMovedBuffers) {
  TraceBuffer buffer(4);
  // Reads five words from a buffer of capacity four: the extra word at index 4 is the sentinel.
  EXPECT_EQ(std::vector<uint64_t>(buffer.data.get(), buffer.data.get() + 5),
            (std::vector<uint64_t>{0, 0, 0, 0, TRACE_BUFFER_SENTINEL}));
  EXPECT_EQ(buffer.size, 0u);
  EXPECT_EQ(buffer.firstStep, -1);
  EXPECT_EQ(buffer.firstTime, 0u);

  buffer.data[1] = 7;
  buffer.size = 2;
  buffer.firstStep = 3;
  buffer.firstTime = 9;
  buffer.stepMarkers.push_back({2, 9, 1});
  // Compared after the reset and one more push, to show that clearing the markers keeps their
  // allocation.
  const TraceStepMarker *markerStorage = buffer.stepMarkers.data();
  buffer.reset();
  EXPECT_EQ(buffer.size, 0u);
  EXPECT_EQ(buffer.firstStep, -1);
  EXPECT_EQ(buffer.firstTime, 0u);
  EXPECT_TRUE(buffer.stepMarkers.empty());
  buffer.stepMarkers.push_back({1, 1, 1});
  EXPECT_EQ(buffer.stepMarkers.data(), markerStorage) << "storage kept";
  EXPECT_EQ(buffer.data[1], 7u) << "words are not cleared";
  EXPECT_TRUE(buffer.sentinelIntact());

  const uint64_t *words = buffer.data.get();
  TraceBuffer moved(std::move(buffer));
  EXPECT_EQ(moved.data.get(), words);
  EXPECT_EQ(moved.capacity, 4u);
  EXPECT_EQ(buffer.data, nullptr);
}

TEST_F(TraceEncoderTest, StepsBecomeMarkersAndFirstStep) {
  RecordingEncoder encoder(&info, state(), 4);
  connect(encoder);
  encoder.run(state());
  step(encoder, 10); // before the first record: moves firstStep
  step(encoder, 20);
  record(1);
  step(encoder, 30); // two steps at one fill: one marker
  step(encoder, 40);
  record(2);
  step(encoder, 50);
  record(3);
  // The fill is 6 here but the last marker sits at 4, so record 3 has no marker of its own in the
  // first buffer.
  swap(); // mid-step: the rest belongs to step 5 at time 50
  record(4);
  step(encoder, 60);
  step(encoder, 70);
  encoder.finish(state());

  std::vector<Received> got = encoder.receivedBuffers();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size, 6u);
  // The steps at 10 and 20 came while the buffer was empty, so they made no markers but moved its
  // start to step 2 at time 20.
  EXPECT_EQ(got[0].firstStep, 2);
  EXPECT_EQ(got[0].firstTime, 20u);
  EXPECT_EQ(got[0].markers,
            (std::vector<TraceStepMarker>{{2, 40, 2}, {4, 50, 1}}));
  EXPECT_EQ(got[0].words, (std::vector<uint64_t>{0, 1, 0, 2, 0, 3}));
  // Each buffer's first step plus its steps is the count at hand-over.
  EXPECT_EQ(got[1].firstStep, 2 + 2 + 1);
  EXPECT_EQ(got[1].firstTime, 50u);
  EXPECT_EQ(got[1].markers, (std::vector<TraceStepMarker>{{2, 70, 2}}));
  EXPECT_EQ(got[1].words, (std::vector<uint64_t>{0, 4}));
  EXPECT_EQ(encoder.hookLog(),
            (std::vector<std::string>{"initialize", "startUpWorker", "encode",
                                      "encode", "windDownWorker", "finalize"}));
}

TEST_F(TraceEncoderTest, RecordsBeforeRunAreDropped) {
  RecordingEncoder encoder(&info, state(), 4);
  connect(encoder);
  step(encoder, 5); // counted, then the count restarts
  record(9);
  encoder.run(state());
  // The record written before `run` is forgotten by setting the fill back to zero; `finish` then
  // finds an empty buffer and encodes nothing.
  EXPECT_EQ(state()->traceBufferSize, 0u);
  encoder.run(state()); // a second run does nothing
  encoder.finish(state());
  EXPECT_TRUE(encoder.receivedBuffers().empty());
  EXPECT_EQ(encoder.hookLog(),
            (std::vector<std::string>{"initialize", "startUpWorker",
                                      "windDownWorker", "finalize"}));
}

TEST_F(TraceEncoderTest, FinishHandsOverThePartialBuffer) {
  RecordingEncoder encoder(&info, state(), 4);
  connect(encoder);
  encoder.run(state());
  record(1);
  record(2);
  record(3);
  encoder.finish(state());
  std::vector<Received> got = encoder.receivedBuffers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].words, (std::vector<uint64_t>{0, 1, 0, 2, 0, 3}));
  EXPECT_EQ(got[0].firstStep, 0);
  EXPECT_EQ(got[0].firstTime, 0u);
}

TEST_F(TraceEncoderTest, InitializeFailureKeepsDiscarding) {
  RecordingEncoder encoder(&info, state(), 4);
  connect(encoder);
  encoder.initializeResult = false;
  record(1);
  encoder.run(state());
  // The single record's two words are still counted, as a failed `initialize` leaves the state
  // alone.
  EXPECT_EQ(state()->traceBufferSize, 2u) << "nothing reset";
  uint64_t *words = buffer();
  swap();
  EXPECT_EQ(buffer(), words);
  encoder.finish(state());
  // No worker hooks appear because no worker was started, yet `finalize` still runs.
  EXPECT_EQ(encoder.hookLog(),
            (std::vector<std::string>{"initialize", "finalize"}));
}

TEST_F(TraceEncoderTest, DummyEncoderHandsBackTheSameArray) {
  DummyTraceEncoder encoder(&info, state());
  connect(encoder);
  uint64_t *words = buffer();
  ASSERT_NE(words, nullptr);
  record(1);
  encoder.run(state());
  EXPECT_EQ(state()->traceBufferSize, 2u);
  for (int i = 0; i < 3; ++i) {
    record(2);
    swap();
    EXPECT_EQ(buffer(), words);
  }
  encoder.finish(state());
}

TEST_F(TraceEncoderTest, SingleBufferWaitsForEveryEncode) {
  RecordingEncoder encoder(&info, state(), 1);
  connect(encoder);
  uint64_t *words = buffer();
  encoder.run(state());
  // With one buffer in the pool, each swap has to block until that same array is returned, so the
  // received count can be checked without further waiting.
  for (uint64_t i = 0; i < 50; ++i) {
    record(i);
    swap();
    EXPECT_EQ(buffer(), words);
    // The array came back only after the worker had encoded it.
    ASSERT_EQ(encoder.receivedBuffers().size(), i + 1);
    EXPECT_EQ(encoder.receivedBuffers()[i].words,
              (std::vector<uint64_t>{0, i}));
  }
  encoder.finish(state());
}

TEST_F(TraceEncoderTest, ModelFillsThreeBuffersWhileOneIsEncoded) {
  RecordingEncoder encoder(&info, state(), 4, /*gated=*/true);
  connect(encoder);
  encoder.run(state());
  // None of the swaps waits: the pool still has buffers.
  std::vector<const uint64_t *> arrays = fillThreeBuffers();
  // Makes sure an encode is in progress and held while the model writes its fourth record.
  encoder.waitForEncodesEntered(1);
  record(3);
  // Has to come before `finish`, which waits for all four buffers to be encoded and would
  // otherwise never return.
  encoder.allowEncodes(100);
  encoder.finish(state());

  std::vector<Received> got = encoder.receivedBuffers();
  ASSERT_EQ(got.size(), 4u);
  for (uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].data, arrays[i]) << "strictly in hand-over order";
    EXPECT_EQ(got[i].words, (std::vector<uint64_t>{0, i}));
  }
  EXPECT_EQ(encoder.hookLog().back(), "finalize");
  EXPECT_EQ(encoder.hookLog()[encoder.hookLog().size() - 2], "windDownWorker");
}

TEST_F(TraceEncoderTest, FreeBuffersComeBackLastReturnedFirst) {
  RecordingEncoder encoder(&info, state(), 4, /*gated=*/true);
  connect(encoder);
  encoder.run(state());
  std::vector<const uint64_t *> arrays = fillThreeBuffers();
  // The first two buffers are encoded and returned; the worker then holds
  // the third, so the pool holds exactly the first two, the second on top.
  encoder.allowEncodes(2);
  // Entry into the third encode shows that the first two are over; waiting for two would leave the
  // second possibly still out of the pool.
  encoder.waitForEncodesEntered(3);
  record(3);
  swap();
  // The model gives up the fourth array and gets the top of the pool, `arrays[1]`, rather than
  // `arrays[0]`, which has been free longer.
  EXPECT_EQ(buffer(), arrays[1]);
  encoder.allowEncodes(100);
  encoder.finish(state());
}

using TraceEncoderDeathTest = TraceEncoderTest;

TEST_F(TraceEncoderDeathTest, FatalChecksInTheirOrder) {
  const char *const Sentinel =
      "^\\[TavRuntime\\] Internal Error: Trace buffer sentinel overwritten\n$";
  // Called inside `EXPECT_EXIT`, so the encoder is built and damaged in the child process and the
  // parent's state stays untouched.
  auto damaged = [&](auto action) {
    DummyTraceEncoder encoder(&info, state());
    connect(encoder);
    // Index `Capacity` is one past the last usable word, where the sentinel lies.
    buffer()[Capacity] = 0;
    action(encoder);
  };
  // A size of zero is an error of its own, so getting the sentinel message here shows that the
  // sentinel is checked first.
  EXPECT_EXIT(damaged([&](TraceEncoder &e) { e.dispatch(0); }),
              testing::KilledBySignal(SIGABRT), Sentinel);
  EXPECT_EXIT(damaged([&](TraceEncoder &e) { step(e, 1); }),
              testing::KilledBySignal(SIGABRT), Sentinel);
  EXPECT_EXIT(damaged([&](TraceEncoder &e) { e.finish(state()); }),
              testing::KilledBySignal(SIGABRT), Sentinel);

  DummyTraceEncoder encoder(&info, state());
  connect(encoder);
  EXPECT_EXIT(encoder.dispatch(0), testing::KilledBySignal(SIGABRT),
              "^\\[TavRuntime\\] Internal Error: Trace dispatch called on an "
              "empty buffer\n$");
  EXPECT_EXIT(encoder.dispatch(Capacity + 1), testing::KilledBySignal(SIGABRT),
              "^\\[TavRuntime\\] Internal Error: Trace buffer size exceeds "
              "capacity\n$");
  // Exactly eight words is still accepted, which fixes the limit between this and the failing nine
  // above; the dummy encoder returns the same array.
  EXPECT_EQ(encoder.dispatch(Capacity), buffer());
}

} // namespace
