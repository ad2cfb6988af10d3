//===- BufferHandOff.h - Full trace buffers passed to a worker -*- C++ -*-===//
//
// The simulation thread hands full buffers over; a worker thread of the
// trace takes them in order, passes each to the trace's `HandOffWorker` and
// puts it back into a pool of free buffers. This class owns the only thread
// and the only locks of a trace.
//
// Each buffer is at every moment in exactly one place: lent to the model
// (the encoder's), in the queue, in the worker's hands, in the pool, or (a
// snapshot buffer) in the pool of snapshots. None is freed between
// construction and destruction; the snapshot buffers are made by the
// encoder, a few at most, the first times it needs one and none is free.
//
// Who touches what:
//
//   member                 guarded by   threads
//   ---------------------  -----------  ------------------------------------
//   bufferQueue, queue-    queueMutex   simulation (hand over, flush), worker
//     Front, queueLength                  (take), a fatal error's drain
//   stopWorker,            queueMutex   whoever ends the trace, the drain;
//     stopForAbort                        read by the worker
//   flushesRequested,      queueMutex   simulation (request), worker (serve)
//     flushesServed,
//     flushTime
//   workerEnded            queueMutex   worker (sets), an end or the drain
//   outputClaimed, output- queueMutex   whoever closes the output (an end,
//     Closed, closing-                    the worker or the drain) claims and
//     Thread                              closes it; the others wait for it
//   bufferPool,            poolMutex    simulation (take), worker (give back)
//     snapshotPool
//   worker                 endMutex     simulation (start), whoever ends the
//                                         trace (join); a forked child
//                                         forgets it without the lock
//   workerId               (atomic)     set before tracing starts; any thread
//   endingThread           (atomic)     set under endMutex; any thread
//
// A thread that holds endMutex may take queueMutex or poolMutex; neither of
// those is held while waiting for the other or for endMutex.
//
// The conditions are never destroyed (support/ThreadSafety.h): a forked
// child, which leaves the parent's worker and its waits behind, never waits
// for them.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TRACE_BUFFERHANDOFF_H
#define QUORV_TAV_TRACE_BUFFERHANDOFF_H

#include "support/ThreadSafety.h"
#include "trace/TraceBuffer.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace quorv::tav::runtime::impl {

/// What the worker does with what it is handed; all on the worker thread.
class HandOffWorker {
public:
  virtual ~HandOffWorker() = default;
  /// First, before any buffer.
  virtual void workerStarts() = 0;
  /// Each buffer, in the order handed over; it goes back to the pool after.
  virtual void workerTakes(TraceBuffer &buffer) = 0;
  /// A flush, once every buffer handed over before it has been taken; at
  /// `time`, that of the latest step when it was asked for.
  virtual void workerFlushes(uint64_t time) = 0;
  /// Last: `aborting` when the stop is a fatal error's.
  virtual void workerEnds(bool aborting) = 0;
};

class BufferHandOff {
public:
  /// Makes the free buffers of a trace of `numBuffers` of `capacity` words,
  /// the one lent to the model not counted.
  BufferHandOff(uint32_t numBuffers, uint32_t capacity);
  /// Only releases: the worker must have been joined, or left to the parent.
  ~BufferHandOff() = default;
  BufferHandOff(const BufferHandOff &) = delete;
  BufferHandOff &operator=(const BufferHandOff &) = delete;

  /// Simulation thread: starts the worker, which serves `client` until it is
  /// stopped. Throws std::system_error when no thread can be made.
  void start(HandOffWorker &client) EXCLUDES(endMutex);
  /// True on the trace's own worker, which can never wait for itself. Any
  /// thread; signal-safe.
  bool isOnWorker() const {
    return workerId.load(std::memory_order_relaxed) ==
           std::this_thread::get_id();
  }

  /// Simulation thread: queues a full buffer for the worker.
  void enqueue(TraceBuffer buffer) EXCLUDES(queueMutex);
  /// Simulation thread: a free buffer, waiting while none is.
  TraceBuffer take() EXCLUDES(poolMutex);
  /// The most snapshot buffers a trace has: each call of the host's switch
  /// queues one, so with a few the simulation thread does not wait for the
  /// worker to give the last one back while it keeps up.
  static constexpr uint32_t MaxSnapshotBuffers = 4;
  /// Simulation thread: a free snapshot buffer (made by the caller and
  /// queued like any other), if the worker has given one back.
  std::optional<TraceBuffer> takeFreeSnapshot() EXCLUDES(poolMutex);
  /// Simulation thread: a snapshot buffer, waiting while none is free.
  TraceBuffer takeSnapshot() EXCLUDES(poolMutex);
  /// Simulation thread: returns once the worker has taken every buffer
  /// handed over and served a flush at `time`.
  void flush(uint64_t time) EXCLUDES(queueMutex);

  /// Held by whoever ends the trace (its deletion, the window's close, the
  /// exit handler) for the whole end.
  class SCOPED_CAPABILITY EndLock {
  public:
    explicit EndLock(BufferHandOff &handOff) ACQUIRE(handOff.endMutex)
        : handOff(handOff) {
      handOff.endMutex.lock();
      handOff.endingThread.store(std::this_thread::get_id());
    }
    ~EndLock() RELEASE() {
      handOff.endingThread.store(std::thread::id());
      handOff.endMutex.unlock();
    }
    EndLock(const EndLock &) = delete;
    EndLock &operator=(const EndLock &) = delete;

  private:
    BufferHandOff &handOff;
  };
  /// The calling thread holds the end lock: an exit() from a signal
  /// handler that interrupted its own end of this trace. Any thread.
  bool isEndingOnThisThread() const {
    return endingThread.load() == std::this_thread::get_id();
  }
  /// Tells the worker to stop once the queue is empty, and joins it.
  /// Deletion, the window's close or the exit handler: waits for the worker
  /// without a bound, so never on the worker itself.
  void stopAndJoin() REQUIRES(endMutex) EXCLUDES(queueMutex);
  /// As `stopAndJoin`, waiting for the queue's lock and the worker until
  /// `deadline` at most: the end of a trace whose hand-off the exiting
  /// thread interrupted, which may hold what the worker needs. False,
  /// leaving the worker running, once the deadline has passed.
  bool stopAndJoinBefore(std::chrono::steady_clock::time_point deadline)
      REQUIRES(endMutex) EXCLUDES(queueMutex);

  /// Fatal path, any thread: tells the worker to stop, as a fatal error's,
  /// once it has taken every buffer handed over. Waits for the queue's lock,
  /// held only for moments, until `deadline` at most; never for the worker.
  void askToStopForAbort(std::chrono::steady_clock::time_point deadline)
      EXCLUDES(queueMutex);
  /// Fatal path, any thread but the worker: waits until `deadline` at most
  /// for the worker to run its last hook. Never joins it: the thread that
  /// ends the trace, if any, does.
  bool waitForWorkerEnd(std::chrono::steady_clock::time_point deadline)
      EXCLUDES(queueMutex);
  /// Fatal path, any thread but the worker: a free buffer, waiting for the
  /// worker to give one back until `deadline` at most; none after it.
  std::optional<TraceBuffer>
  takeBefore(std::chrono::steady_clock::time_point deadline)
      EXCLUDES(poolMutex);
  /// The rescue thread, after a drain: joins a worker that has run its last
  /// hook, unless a thread that ends the trace holds the end lock (it joins
  /// it itself). Waits for no lock. True once the worker is joined.
  bool joinEndedWorker() EXCLUDES(endMutex, queueMutex);

  /// Any thread: claims the closing of the trace's output (its final write,
  /// or the writing of its recording) for the calling thread. False when
  /// another thread claimed it first: that one closes it.
  bool claimOutput() EXCLUDES(queueMutex);
  /// Fatal path: as `claimOutput`, waiting for the queue's lock, held only
  /// for moments, until `deadline` at most (false).
  bool claimOutputBefore(std::chrono::steady_clock::time_point deadline)
      EXCLUDES(queueMutex);
  /// The claimant, once the output is closed or left as it is for good.
  void outputClosed() EXCLUDES(queueMutex);
  /// Fatal path, any thread: waits until `deadline` at most for the
  /// claimant to close the output. False at once on the claimant itself
  /// (a failure inside its own close, which cannot go on).
  bool waitForOutputClosedBefore(std::chrono::steady_clock::time_point deadline)
      EXCLUDES(queueMutex);
  /// An end that lost the claim, to a fatal error's drain: waits until the
  /// output is closed, without a bound (the process aborts once the drain
  /// is over), so that the trace is not destroyed while the drain writes it.
  void waitForOutputClosed() EXCLUDES(queueMutex);

  /// In a forked child, with no other thread running: the worker is the
  /// parent's. Its handle is forgotten, not detached: in the child it may
  /// name a thread of the child's own. Takes no lock, allocates nothing.
  void leaveToParent() NO_THREAD_SAFETY_ANALYSIS;

private:
  void workLoop(HandOffWorker &client) EXCLUDES(queueMutex, poolMutex);
  void giveBack(TraceBuffer buffer) EXCLUDES(poolMutex);
  void forgetWorker() REQUIRES(endMutex);
  bool claimOutputLocked() REQUIRES(queueMutex);

  const uint32_t numBuffers;

  Mutex endMutex;
  std::thread worker GUARDED_BY(endMutex);
  std::atomic<std::thread::id> workerId{};
  std::atomic<std::thread::id> endingThread{};

  Mutex queueMutex;
  Condition queueCondition;
  // A ring with a slot for every buffer, first in, first out: queueing a
  // buffer never allocates.
  std::vector<std::optional<TraceBuffer>> bufferQueue GUARDED_BY(queueMutex);
  size_t queueFront GUARDED_BY(queueMutex) = 0;
  size_t queueLength GUARDED_BY(queueMutex) = 0;
  bool stopWorker GUARDED_BY(queueMutex) = false;
  bool stopForAbort GUARDED_BY(queueMutex) = false;
  bool workerEnded GUARDED_BY(queueMutex) = false;
  Condition workerEndCondition;
  bool outputClaimed GUARDED_BY(queueMutex) = false;
  bool outputIsClosed GUARDED_BY(queueMutex) = false;
  std::thread::id closingThread GUARDED_BY(queueMutex);
  Condition outputClosedCondition;
  uint64_t flushesRequested GUARDED_BY(queueMutex) = 0;
  uint64_t flushesServed GUARDED_BY(queueMutex) = 0;
  uint64_t flushTime GUARDED_BY(queueMutex) = 0;
  Condition flushCondition;

  Mutex poolMutex;
  Condition poolCondition;
  // Used as a stack: last given back, first taken.
  std::vector<TraceBuffer> bufferPool GUARDED_BY(poolMutex);
  // The buffers of the snapshots (and of the dump's turning off) while they
  // are free. Each holds one record per traced tap, more than a buffer of
  // the model may, so none goes to the pool. Room for all is reserved.
  std::vector<TraceBuffer> snapshotPool GUARDED_BY(poolMutex);
};

} // namespace quorv::tav::runtime::impl

#endif
