//===- BufferHandOff.cpp - Full trace buffers passed to a worker ----------===//

#include "trace/BufferHandOff.h"
#include "support/ExceptionBarrier.h"
#include "trace/WorkerSignals.h"

#include <algorithm>
#include <cassert>

namespace quorv::tav::runtime::impl {

// Moves full buffers from the simulation thread to one worker and back. `enqueue` fills a ring
// that `workLoop` empties in order, calling the client with no lock held, and `giveBack` returns
// each buffer to the pool that `take` and `takeBefore` draw from. Flushes, stops and the closing
// of the output are flags and counters under `queueMutex`, each change followed by a notification
// where a thread may be waiting for it. The methods given a deadline report failure when they
// cannot get their lock in time.
BufferHandOff::BufferHandOff(uint32_t numBuffers, uint32_t capacity)
    : numBuffers(std::max<uint32_t>(numBuffers, 1)) {
  MutexLock queueLock(queueMutex);
  MutexLock poolLock(poolMutex);
  // A slot for every buffer, the snapshot buffers' included.
  bufferQueue.resize(this->numBuffers + MaxSnapshotBuffers);
  // One buffer is already lent out, so `numBuffers` 3 puts 2 in the pool and, with 4 for
  // snapshots, gives the ring 7 slots.
  bufferPool.reserve(this->numBuffers - 1);
  snapshotPool.reserve(MaxSnapshotBuffers);
  for (uint32_t i = 1; i < this->numBuffers; ++i)
    bufferPool.emplace_back(capacity);
}

void BufferHandOff::start(HandOffWorker &client) {
  EndLock lock(*this);
  // Must stay in scope while the thread is made, since a new thread inherits its creator's signal
  // mask.
  AsynchronousSignalsBlocked inheritedByWorker;
  worker = std::thread([this, &client] {
    exceptionBarrier([this, &client] { workLoop(client); });
  });
  workerId.store(worker.get_id());
}

void BufferHandOff::enqueue(TraceBuffer buffer) {
  {
    MutexLock lock(queueMutex);
    assert(queueLength < bufferQueue.size() &&
           "more buffers queued than the trace owns");
    // The index wraps: in a ring of 7 with the front at 5 and 3 buffers queued, the next one goes
    // to slot 1.
    bufferQueue[(queueFront + queueLength) % bufferQueue.size()].emplace(
        std::move(buffer));
    ++queueLength;
  }
  queueCondition.notifyOne();
}

TraceBuffer BufferHandOff::take() {
  MutexLock lock(poolMutex);
  while (bufferPool.empty())
    poolCondition.wait(poolMutex);
  TraceBuffer buffer = std::move(bufferPool.back());
  bufferPool.pop_back();
  return buffer;
}

std::optional<TraceBuffer> BufferHandOff::takeFreeSnapshot() {
  MutexLock lock(poolMutex);
  if (snapshotPool.empty())
    return std::nullopt;
  TraceBuffer buffer = std::move(snapshotPool.back());
  snapshotPool.pop_back();
  return buffer;
}

TraceBuffer BufferHandOff::takeSnapshot() {
  MutexLock lock(poolMutex);
  while (snapshotPool.empty())
    poolCondition.wait(poolMutex);
  TraceBuffer buffer = std::move(snapshotPool.back());
  snapshotPool.pop_back();
  return buffer;
}

void BufferHandOff::flush(uint64_t time) {
  MutexLock lock(queueMutex);
  // The request's number is its ticket: the wait ends when `flushesServed` reaches it, so a
  // spurious wake cannot end the flush early.
  uint64_t request = ++flushesRequested;
  flushTime = time;
  queueCondition.notifyOne();
  while (flushesServed < request)
    flushCondition.wait(queueMutex);
}

// Worker thread: may wait on the queue and take either lock, never the end
// lock, which the thread that joins it holds.
void BufferHandOff::workLoop(HandOffWorker &client) {
  // `start` stores the same id, but perhaps only after this thread is running; storing it here too
  // makes `isOnWorker` right from the first hook on.
  workerId.store(std::this_thread::get_id());
  client.workerStarts();
  bool aborting = false;
  for (;;) {
    MutexLock lock(queueMutex);
    while (!stopWorker && queueLength == 0 && flushesServed == flushesRequested)
      queueCondition.wait(queueMutex);
    // A flush, like a stop, waits until every queued buffer is taken.
    if (queueLength == 0 && flushesServed != flushesRequested) {
      // Copied before the lock is let go, so that only requests seen here are marked as served;
      // one made during the hook gets another pass.
      uint64_t request = flushesRequested;
      uint64_t time = flushTime;
      lock.unlock();
      client.workerFlushes(time);
      lock.lock();
      flushesServed = request;
      flushCondition.notifyOne();
      continue;
    }
    // With the queue empty and no flush open, only a stop can have ended the wait.
    if (queueLength == 0) {
      aborting = stopForAbort;
      break;
    }
    std::optional<TraceBuffer> &slot = bufferQueue[queueFront];
    TraceBuffer buffer = std::move(*slot);
    // A moved-from optional still holds a value, so the slot is emptied explicitly.
    slot.reset();
    queueFront = (queueFront + 1) % bufferQueue.size();
    --queueLength;
    // Let go before the hook, so that the simulation thread can queue more meanwhile, and before
    // `giveBack` takes `poolMutex`, as the two locks are never nested.
    lock.unlock();

    client.workerTakes(buffer);
    giveBack(std::move(buffer));
  }
  // Runs before `workerEnded` is set, so whoever sees the flag knows that the last hook has
  // returned.
  client.workerEnds(aborting);
  MutexLock lock(queueMutex);
  workerEnded = true;
  workerEndCondition.notifyAll();
}

void BufferHandOff::giveBack(TraceBuffer buffer) {
  // Only the snapshot buffers carry another section than changes.
  bool isSnapshot = buffer.section != TraceSection::Changes;
  buffer.reset();
  {
    MutexLock lock(poolMutex);
    if (isSnapshot) {
      assert(snapshotPool.size() < MaxSnapshotBuffers &&
             "more free snapshot buffers than the trace makes");
      snapshotPool.push_back(std::move(buffer));
    } else {
      // With this one back, the pool holds at most every buffer there is.
      assert(bufferPool.size() < numBuffers &&
             "more free buffers than the trace owns");
      bufferPool.push_back(std::move(buffer));
    }
  }
  poolCondition.notifyOne();
}

void BufferHandOff::stopAndJoin() {
  {
    MutexLock lock(queueMutex);
    // Set under the lock, so the worker cannot miss it between testing its condition and starting
    // to wait.
    stopWorker = true;
  }
  queueCondition.notifyOne();
  worker.join();
  forgetWorker();
}

bool BufferHandOff::stopAndJoinBefore(
    std::chrono::steady_clock::time_point deadline) {
  if (!queueMutex.tryLockUntil(deadline))
    return false;
  stopWorker = true;
  queueCondition.notifyOne();
  while (!workerEnded && workerEndCondition.waitUntil(queueMutex, deadline))
    continue;
  // Read again after the loop: a worker that ended just as the deadline passed still counts as
  // ended.
  bool ended = workerEnded;
  queueMutex.unlock();
  if (!ended)
    return false;
  worker.join();
  forgetWorker();
  return true;
}

void BufferHandOff::forgetWorker() {
  // The thread must have been joined by now, since assigning over a joinable std::thread
  // terminates the process.
  worker = std::thread();
  // A joined thread's id may be reused, and a later thread would then pass for the worker in
  // `isOnWorker`.
  workerId.store(std::thread::id());
}

void BufferHandOff::askToStopForAbort(
    std::chrono::steady_clock::time_point deadline) {
  if (!queueMutex.tryLockUntil(deadline))
    return;
  stopWorker = true;
  // Set together with `stopWorker` under one lock, so the worker cannot see the stop without its
  // reason.
  stopForAbort = true;
  queueMutex.unlock();
  queueCondition.notifyOne();
}

bool BufferHandOff::waitForWorkerEnd(
    std::chrono::steady_clock::time_point deadline) {
  if (!queueMutex.tryLockUntil(deadline))
    return false;
  while (!workerEnded && workerEndCondition.waitUntil(queueMutex, deadline))
    continue;
  bool ended = workerEnded;
  queueMutex.unlock();
  return ended;
}

bool BufferHandOff::claimOutput() {
  MutexLock lock(queueMutex);
  return claimOutputLocked();
}

bool BufferHandOff::claimOutputBefore(
    std::chrono::steady_clock::time_point deadline) {
  if (!queueMutex.tryLockUntil(deadline))
    return false;
  bool first = claimOutputLocked();
  queueMutex.unlock();
  return first;
}

bool BufferHandOff::claimOutputLocked() {
  if (outputClaimed)
    return false;
  outputClaimed = true;
  // Lets `waitForOutputClosedBefore` recognise the claimant, which would otherwise wait for itself
  // until the deadline.
  closingThread = std::this_thread::get_id();
  return true;
}

void BufferHandOff::outputClosed() {
  MutexLock lock(queueMutex);
  outputIsClosed = true;
  // Notified with the lock held: a waiter that returns may let the trace be
  // destroyed, and nothing of it is touched once the lock is let go.
  outputClosedCondition.notifyAll();
}

bool BufferHandOff::waitForOutputClosedBefore(
    std::chrono::steady_clock::time_point deadline) {
  if (!queueMutex.tryLockUntil(deadline))
    return false;
  if (closingThread == std::this_thread::get_id()) {
    queueMutex.unlock();
    return false;
  }
  while (!outputIsClosed &&
         outputClosedCondition.waitUntil(queueMutex, deadline))
    continue;
  bool closed = outputIsClosed;
  queueMutex.unlock();
  return closed;
}

void BufferHandOff::waitForOutputClosed() {
  MutexLock lock(queueMutex);
  while (!outputIsClosed)
    outputClosedCondition.wait(queueMutex);
}

std::optional<TraceBuffer>
BufferHandOff::takeBefore(std::chrono::steady_clock::time_point deadline) {
  if (!poolMutex.tryLockUntil(deadline))
    return std::nullopt;
  while (bufferPool.empty() && poolCondition.waitUntil(poolMutex, deadline))
    continue;
  std::optional<TraceBuffer> buffer;
  // Tested again because the loop also ends at the deadline, when the pool may still be empty.
  if (!bufferPool.empty()) {
    buffer.emplace(std::move(bufferPool.back()));
    bufferPool.pop_back();
  }
  poolMutex.unlock();
  return buffer;
}

bool BufferHandOff::joinEndedWorker() {
  if (!endMutex.tryLock())
    return false;
  bool ended = false;
  // A busy queue lock is reported like a worker that has not ended; the caller gets false and
  // nothing is joined.
  if (queueMutex.tryLock()) {
    ended = workerEnded;
    queueMutex.unlock();
  }
  // An earlier end may already have joined the worker; the result is still true then.
  if (ended && worker.joinable()) {
    worker.join();
    forgetWorker();
  }
  endMutex.unlock();
  return ended;
}

void BufferHandOff::leaveToParent() {
  // Constructs over the old handle without destroying it: the destructor, or an assignment, would
  // terminate the child while the handle is joinable.
  new (&worker) std::thread();
  workerId.store(std::thread::id());
}

} // namespace quorv::tav::runtime::impl
