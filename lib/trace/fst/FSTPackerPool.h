//===- FSTPackerPool.h - The helper threads of the FST packers --*- C++ -*-===//
//
// The helper threads that every FST writer of the process shares. The pool
// is made by the first packer and never destroyed, so that a helper never
// outlives it; its helpers end with the last packer and start again with
// the next block that wants them. A block is offered to the helpers by the
// thread that flushes it and withdrawn by that thread before it is written
// out, once every helper that joined has left it.
//
// Locks, taken in this order:
//   FSTBlockPacker::poolEndMutex  the end of the helpers: `ending`, and the
//                                 last packer's departure as a whole.
//   FSTBlockPacker::poolMutex     everything else of the pool, and each
//                                 packer's part of the offer
//                                 (FSTBlockPacker.h).
// Both are held across fork() (FSTBlockPacker::lockPool).
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_FSTPACKERPOOL_H
#define QUORV_TAV_RUNTIME_FSTPACKERPOOL_H

#include "support/IntrusiveList.h"
#include "support/ThreadSafety.h"
#include "trace/fst/FSTBlockPacker.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace quorv::tav::runtime::impl {

class FSTBlockPacker::Pool {
public:
  /// The pool, made by the first packer's `addPacker`.
  static Pool &get() { return *poolGlobal.load(std::memory_order_acquire); }
  /// A packer is made (any thread): the pool is made if need be.
  static void addPacker() EXCLUDES(poolMutex);
  /// A packer goes (after its writer's close): the last joins the helpers.
  static void removePacker() EXCLUDES(poolEndMutex, poolMutex);

  /// Flushing thread: offers `slots` lanes of `packer`'s block to helpers,
  /// starting helpers on this thread until there are `slots`, if they can
  /// be started.
  void offer(FSTBlockPacker &packer, uint32_t slots) EXCLUDES(poolMutex);
  /// Flushing thread: no helper joins the block from here on, and returns
  /// once those that did have left it.
  void withdraw(FSTBlockPacker &packer) EXCLUDES(poolMutex);

private:
  friend class FSTBlockPacker;

  explicit Pool(uint32_t maxHelpers)
      : maxHelpers(maxHelpers),
        helpers(std::make_unique<std::thread[]>(maxHelpers)),
        ending(std::make_unique<std::thread[]>(maxHelpers)) {}

  /// Starts helpers, on the calling thread, until there are `wanted` (at
  /// most `maxHelpers`). A thread that cannot be started leaves the pool
  /// smaller until its helpers have ended.
  void ensureHelpers(uint32_t wanted) EXCLUDES(poolMutex);
  /// A helper thread: joins the oldest block on offer, until its
  /// generation ends. Blocks no signal; ends only through `endHelpers`.
  void helperLoop(uint64_t generation) EXCLUDES(poolMutex);
  /// The last packer is gone: the helpers are told to end, and joined.
  void endHelpers() REQUIRES(poolEndMutex) EXCLUDES(poolMutex);

  // Set once by the first packer, under poolMutex, and never reset.
  static std::atomic<Pool *> poolGlobal;

  const uint32_t maxHelpers;
  std::unique_ptr<std::thread[]> helpers GUARDED_BY(poolMutex);
  // Also read without the lock on the way into a block, to skip the lock
  // when there are helpers enough.
  std::atomic<uint32_t> numHelpers{0};
  // Blocks that helpers may join, the oldest first.
  IntrusiveList<FSTBlockPacker> openBlocks GUARDED_BY(poolMutex);
  // Helpers wait on it, with poolMutex, for a block or their end.
  Condition workCondition;
  uint32_t numPackers GUARDED_BY(poolMutex) = 0;
  // Helpers of an older generation end.
  uint64_t generation GUARDED_BY(poolMutex) = 0;
  bool startFailed GUARDED_BY(poolMutex) = false;
  // The helpers being joined.
  std::unique_ptr<std::thread[]> ending GUARDED_BY(poolEndMutex);
};

} // namespace quorv::tav::runtime::impl

#endif
