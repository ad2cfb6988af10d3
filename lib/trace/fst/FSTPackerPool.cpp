//===- FSTPackerPool.cpp - The helper threads of the FST packers ----------===//

#include "trace/fst/FSTPackerPool.h"
#include "support/ExceptionBarrier.h"
#include "trace/WorkerSignals.h"

#include <algorithm>
#include <new>
#include <sched.h>
#include <system_error>

namespace quorv::tav::runtime::impl {

// All constant-initialised: nothing runs before main or after exit.
Mutex FSTBlockPacker::poolEndMutex;
Mutex FSTBlockPacker::poolMutex;
std::atomic<FSTBlockPacker::Pool *> FSTBlockPacker::Pool::poolGlobal{nullptr};

uint32_t FSTBlockPacker::usableCores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof(cores), &cores) == 0)
    return uint32_t(CPU_COUNT(&cores));
  return std::max(std::thread::hardware_concurrency(), 1u);
}

uint32_t FSTBlockPacker::maxThreads() {
  return std::max<uint32_t>(usableCores(), 2);
}

void FSTBlockPacker::Pool::addPacker() {
  MutexLock lock(poolMutex);
  Pool *pool = poolGlobal.load(std::memory_order_relaxed);
  if (!pool) {
    pool = new Pool(maxThreads() - 1);
    poolGlobal.store(pool, std::memory_order_release);
  }
  ++pool->numPackers;
}

// Also on the exit handler's or the fatal path's end of an FST trace:
// joins helpers, which end at once, as no block is on offer then.
void FSTBlockPacker::Pool::removePacker() {
  MutexLock endLock(poolEndMutex);
  Pool &pool = get();
  bool last;
  {
    MutexLock lock(poolMutex);
    last = --pool.numPackers == 0;
  }
  if (last)
    pool.endHelpers();
}

void FSTBlockPacker::Pool::ensureHelpers(uint32_t wanted) {
  wanted = std::min(wanted, maxHelpers);
  if (numHelpers.load(std::memory_order_relaxed) >= wanted)
    return;
  // The helpers take none of the host's signals, like the trace workers;
  // the mask of this thread is put back when it goes.
  AsynchronousSignalsBlocked inheritedByHelpers;
  MutexLock lock(poolMutex);
  for (uint32_t count = numHelpers; count < wanted && !startFailed; ++count) {
    try {
      helpers[count] = std::thread([this, current = generation] {
        exceptionBarrier([&] { helperLoop(current); });
      });
    } catch (const std::system_error &) {
      // Fewer threads only make the flush slower.
      startFailed = true;
      return;
    }
    numHelpers.store(count + 1, std::memory_order_relaxed);
  }
}

// Helper thread: a failure while packing is the fatal error, whose drain
// does not wait for this thread.
void FSTBlockPacker::Pool::helperLoop(uint64_t current) {
  MutexLock lock(poolMutex);
  for (;;) {
    while (generation == current && openBlocks.oldest() == nullptr)
      workCondition.wait(poolMutex);
    if (generation != current)
      return;
    FSTBlockPacker &packer = *openBlocks.oldest();
    Lane &lane = *packer.lanes[packer.nextLane++];
    ++packer.helpersInBlock;
    if (--packer.openSlots == 0)
      openBlocks.remove(packer);
    lock.unlock();
    packer.runJobs(lane);
    lock.lock();
    // Under the lock: once the count is 0 the packer may go at any moment.
    if (--packer.helpersInBlock == 0)
      packer.helpersLeft.notifyAll();
  }
}

void FSTBlockPacker::Pool::endHelpers() {
  uint32_t count;
  {
    MutexLock lock(poolMutex);
    count = numHelpers.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i)
      ending[i] = std::move(helpers[i]);
    numHelpers.store(0, std::memory_order_relaxed);
    ++generation;
    startFailed = false;
  }
  workCondition.notifyAll();
  // A helper that ends the last packer itself is on its way into a fatal
  // error, whose abort ends it.
  for (uint32_t i = 0; i < count; ++i) {
    if (ending[i].get_id() == std::this_thread::get_id())
      ending[i].detach();
    else
      ending[i].join();
  }
}

void FSTBlockPacker::Pool::offer(FSTBlockPacker &packer, uint32_t slots) {
  ensureHelpers(slots);
  {
    MutexLock lock(poolMutex);
    packer.openSlots = slots;
    packer.nextLane = 1;
    openBlocks.pushBack(packer);
  }
  workCondition.notifyAll();
}

void FSTBlockPacker::Pool::withdraw(FSTBlockPacker &packer) {
  // One that joined may still be on its way out of the block.
  MutexLock lock(poolMutex);
  openBlocks.remove(packer);
  packer.openSlots = 0;
  while (packer.helpersInBlock != 0)
    packer.helpersLeft.wait(poolMutex);
}

// The fork handlers take the pool's locks in the parent before fork() and
// give them back after it, in parent and child, through the process's table
// of locks, which the analysis cannot follow from one call to the other.
void FSTBlockPacker::lockPool() NO_THREAD_SAFETY_ANALYSIS {
  poolEndMutex.lock();
  poolMutex.lock();
}

void FSTBlockPacker::unlockPool() NO_THREAD_SAFETY_ANALYSIS {
  poolMutex.unlock();
  poolEndMutex.unlock();
}

// Forked child, the only thread, with the pool's locks held by the fork
// handler (so unseen by the analysis): must not join, detach or wait.
void FSTBlockPacker::forgetPoolInChild() NO_THREAD_SAFETY_ANALYSIS {
  Pool *pool = Pool::poolGlobal.load(std::memory_order_relaxed);
  if (!pool)
    return;
  // The handles name the parent's threads: forgotten, not detached, and the
  // condition made anew, since they may count among its waiters.
  for (uint32_t i = 0; i < pool->numHelpers; ++i)
    new (&pool->helpers[i]) std::thread();
  pool->numHelpers.store(0, std::memory_order_relaxed);
  new (&pool->openBlocks) IntrusiveList<FSTBlockPacker>();
  new (&pool->workCondition) Condition();
  pool->numPackers = 0;
  ++pool->generation;
  pool->startFailed = false;
}

} // namespace quorv::tav::runtime::impl
