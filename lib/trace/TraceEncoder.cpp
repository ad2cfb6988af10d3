//===- TraceEncoder.cpp - Hand-off of trace buffers to a worker -----------===//

#include "trace/TraceEncoder.h"
#include "support/ExceptionBarrier.h"
#include "support/Messages.h"
#include "trace/WorkerSignals.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

namespace quorv::tav::runtime::impl {

TraceEncoder::TraceEncoder(const TavRuntimeModelInfo *modelInfo,
                           TavState *state, uint32_t numBuffers, bool debug)
    : numBuffers(numBuffers), modelInfo(modelInfo), debug(debug), header(state),
      activeBuffer(
          static_cast<uint32_t>(modelInfo->traceInfo->traceBufferCapacity)) {
  state->traceBuffer = activeBuffer.data.get();
  bufferQueue.resize(std::max<uint32_t>(numBuffers, 1));
  if (numBuffers >= 2) {
    bufferPool.reserve(numBuffers - 1);
    for (uint32_t i = 1; i < numBuffers; ++i)
      bufferPool.emplace_back(activeBuffer.capacity);
  }
}

TraceEncoder::~TraceEncoder() {
  releaseTraceFile();
  LiveTraces::remove(liveTrace);
}

void TraceEncoder::checkSentinel() const {
  if (!activeBuffer.sentinelIntact())
    fatalError("Trace buffer sentinel overwritten");
}

void TraceEncoder::run(TavState *state) {
  if (phase != Phase::Idle)
    return;
  if (!initialize(state)) {
    // A file claimed before its open failed is nobody's: another instance
    // given the path must meet the same failure, not this encoder's claim.
    releaseTraceFile();
    return;
  }
  // Records written while the model initialised belong to no step.
  state->traceBufferSize = 0;
  stepCount = 0;
  activeBuffer.firstStep = 0;
  activeBuffer.firstTime = 0;
  if (debug)
    printDebugLine("Starting trace worker thread.");
  // Listed before the worker exists, so that a fork at any moment after
  // leaves the child a trace it knows to be the parent's.
  LiveTraces::add(liveTrace);
  try {
    AsynchronousSignalsBlocked inheritedByWorker;
    worker = std::thread([this] { exceptionBarrier([this] { workLoop(); }); });
    phase = Phase::Tracing;
  } catch (const std::system_error &error) {
    // As with a file that cannot be opened, the model runs on untraced; what
    // was written so far is closed as a complete trace of time 0.
    printWarning(std::string("Unable to start the trace worker thread (") +
                 error.what() + "). No trace will be produced.");
    // The host sees the trace as never started, with the system's reason,
    // and another instance may take the file.
    traceFile.recordOpenFailure(error.code().value());
    finalize(state);
    releaseTraceFile();
  }
}

void TraceEncoder::step(const TavState *state) {
  checkSentinel();
  checkFill(state->traceBufferSize);
  ++stepCount;
  if (!isTracing())
    return;
  int64_t time = static_cast<int64_t>(simulationTime(state));
  lastTime = time;
  uint32_t fill = state->traceBufferSize;
  if (fill == 0) {
    activeBuffer.firstStep = stepCount;
    activeBuffer.firstTime = time;
    return;
  }
  std::vector<TraceStepMarker> &markers = activeBuffer.stepMarkers;
  if (!markers.empty() && markers.back().offset == fill) {
    ++markers.back().numSteps;
    markers.back().time = time;
    return;
  }
  markers.push_back({fill, time, 1});
}

uint64_t *TraceEncoder::dispatch(uint32_t size) {
  checkSentinel();
  if (size == 0)
    fatalError("Trace dispatch called on an empty buffer");
  checkFill(size);
  if (!isTracing())
    return activeBuffer.data.get();
  activeBuffer.size = size;
  inHandOff.store(true, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  enqueueBuffer(std::move(activeBuffer));
  activeBuffer = getBuffer();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  inHandOff.store(false, std::memory_order_relaxed);
  // Records written before the next step belong to the latest one.
  activeBuffer.firstStep = stepCount;
  activeBuffer.firstTime = lastTime;
  return activeBuffer.data.get();
}

void TraceEncoder::finish(const TavState *state) {
  // An exit from a signal handler may have ended the trace in the middle
  // of a swap, with no buffer lent.
  if (activeBuffer.data)
    checkSentinel();
  if (wasLeftToParent()) {
    // The worker and the locks may be held by threads the child lacks.
    abandonOutput();
    return;
  }
  std::lock_guard<std::mutex> lock(endMutex);
  if (phase == Phase::Ended)
    return;
  endingThread = std::this_thread::get_id();
  if (isTracing()) {
    if (state->traceBufferSize != 0)
      dispatch(state->traceBufferSize);
    stopWorkerAndJoin();
    if (debug)
      printDebugLine("Trace worker thread finished.");
  }
  finalizeOnce(state);
  releaseTraceFile();
  phase = Phase::Ended;
  endingThread = std::thread::id();
}

// Bounds the wait of an exit from a signal handler for a worker: the
// interrupted swap may hold a lock that the worker needs.
constexpr std::chrono::seconds InterruptedHandOffTimeout(5);

void TraceEncoder::finishAtExit() {
  // Not a trace of this process's any more (a forked child, whose end lock
  // may be held by a thread it lacks), or the exiting thread interrupted
  // its own end of this very trace (exit() from a signal handler during a
  // deletion): that end cannot go on.
  if (!isTracing() || isOnWorkerThread() ||
      endingThread.load() == std::this_thread::get_id())
    return;
  std::lock_guard<std::mutex> lock(endMutex);
  if (!isTracing())
    return;
  endingThread = std::this_thread::get_id();
  bool stopped = true;
  if (inHandOff.load()) {
    // The lent buffer is in the queue or not yet out of the pool.
    stopped = stopWorkerWithin(std::chrono::steady_clock::now() +
                               InterruptedHandOffTimeout);
  } else {
    checkSentinel();
    if (header->traceBufferSize != 0)
      dispatch(header->traceBufferSize);
    stopWorkerAndJoin();
  }
  if (stopped) {
    if (debug)
      printDebugLine("Trace worker thread finished.");
    finalizeOnce(header);
    releaseTraceFile();
    phase = Phase::Ended;
    completedAtExit = true;
  }
  endingThread = std::thread::id();
}

void TraceEncoder::stopWorkerAndJoin() {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    stopWorker = true;
  }
  queueCondition.notify_one();
  worker.join();
  worker = std::thread();
}

bool TraceEncoder::stopWorkerWithin(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(queueMutex, std::defer_lock);
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stopWorker = true;
  queueCondition.notify_one();
  if (!workerEndCondition.wait_until(lock, deadline,
                                     [this] { return workerEnded; }))
    return false;
  lock.unlock();
  worker.join();
  worker = std::thread();
  return true;
}

void TraceEncoder::finalizeOnce(const TavState *state) {
  if (!outputClosing.exchange(true))
    finalize(state);
}

// A fill beyond the capacity at a step would stamp the step's records at a
// time the model never had, just as it would lose records at a swap.
void TraceEncoder::checkFill(uint32_t size) const {
  if (size > activeBuffer.capacity)
    fatalError("Trace buffer size exceeds capacity");
}

void TraceEncoder::flush(TavState *state) {
  checkSentinel();
  if (!isTracing())
    return;
  std::vector<TraceStepMarker> &markers = activeBuffer.stepMarkers;
  // With a single buffer there is none to take the finished records.
  if (!markers.empty() && numBuffers >= 2) {
    uint32_t fill = state->traceBufferSize;
    uint32_t done = markers.back().offset;
    checkFill(fill);
    if (fill < done)
      fatalError("Trace buffer size is below the last step");
    // The model keeps its array: the finished records go out in a copy,
    // and those of the step in progress move to the array's start, where a
    // buffer handed out by a swap would hold them.
    TraceBuffer finished = getBuffer();
    std::memcpy(finished.data.get(), activeBuffer.data.get(),
                sizeof(uint64_t) * done);
    std::memmove(activeBuffer.data.get(), activeBuffer.data.get() + done,
                 sizeof(uint64_t) * (fill - done));
    finished.size = done;
    finished.firstStep = activeBuffer.firstStep;
    finished.firstTime = activeBuffer.firstTime;
    finished.stepMarkers.swap(markers);
    state->traceBufferSize = fill - done;
    activeBuffer.firstStep = stepCount;
    activeBuffer.firstTime = lastTime;
    enqueueBuffer(std::move(finished));
  }
  inHandOff.store(true, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::unique_lock<std::mutex> lock(queueMutex);
  uint64_t request = ++flushesRequested;
  lock.unlock();
  queueCondition.notify_one();
  lock.lock();
  flushCondition.wait(lock, [&] { return flushesServed >= request; });
  lock.unlock();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  inHandOff.store(false, std::memory_order_relaxed);
}

void TraceEncoder::enqueueBuffer(TraceBuffer buffer) {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    assert(queueLength < bufferQueue.size() &&
           "more buffers queued than the encoder owns");
    bufferQueue[(queueFront + queueLength) % bufferQueue.size()].emplace(
        std::move(buffer));
    ++queueLength;
  }
  queueCondition.notify_one();
}

TraceBuffer TraceEncoder::getBuffer() {
  std::unique_lock<std::mutex> lock(poolMutex);
  poolCondition.wait(lock, [this] { return !bufferPool.empty(); });
  TraceBuffer buffer = std::move(bufferPool.back());
  bufferPool.pop_back();
  return buffer;
}

void TraceEncoder::workLoop() {
  startUpWorker();
  for (;;) {
    std::unique_lock<std::mutex> queueLock(queueMutex);
    queueCondition.wait(queueLock, [this] {
      return stopWorker || queueLength != 0 ||
             flushesServed != flushesRequested;
    });
    // A flush, like a stop, waits until every queued buffer is encoded.
    if (queueLength == 0 && flushesServed != flushesRequested) {
      uint64_t request = flushesRequested;
      queueLock.unlock();
      flushOutput();
      queueLock.lock();
      flushesServed = request;
      queueLock.unlock();
      flushCondition.notify_one();
      continue;
    }
    // A stop is honoured only once every queued buffer has been encoded.
    if (queueLength == 0)
      break;
    std::optional<TraceBuffer> &slot = bufferQueue[queueFront];
    TraceBuffer buffer = std::move(*slot);
    slot.reset();
    queueFront = (queueFront + 1) % bufferQueue.size();
    --queueLength;
    queueLock.unlock();

    encode(buffer);
    buffer.reset();

    {
      std::lock_guard<std::mutex> poolLock(poolMutex);
      // With this one back, the pool holds at most every buffer there is.
      assert(bufferPool.size() < std::max<uint32_t>(numBuffers, 1) &&
             "more free buffers than the encoder owns");
      bufferPool.push_back(std::move(buffer));
    }
    poolCondition.notify_one();
  }
  windDownWorker();
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    workerEnded = true;
  }
  workerEndCondition.notify_all();
}

void TraceEncoder::stopWorkerBeforeAbort() {
  if (!isTracing() || isOnWorkerThread())
    return;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    stopWorker = true;
  }
  queueCondition.notify_one();
}

void TraceEncoder::drainBeforeAbort(
    std::chrono::steady_clock::time_point deadline) {
  if (!isTracing() || isOnWorkerThread())
    return;
  std::unique_lock<std::mutex> lock(queueMutex);
  stopWorker = true;
  queueCondition.notify_one();
  if (!workerEndCondition.wait_until(lock, deadline,
                                     [this] { return workerEnded; }))
    return;
  lock.unlock();
  // Not joined: the process aborts next, and the thread that is ending this
  // trace, if any, joins it itself. The worker touches the output no more.
  if (!outputClosing.exchange(true))
    closeOutputBeforeAbort();
}

} // namespace quorv::tav::runtime::impl
