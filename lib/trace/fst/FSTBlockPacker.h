/*===- FSTBlockPacker.h - FST block flush on several threads ----*- C -*-===//
//
// When the FST writer library flushes a block, each signal's chain of value
// changes is walked, packed and compressed on its own, and only the position
// bookkeeping, the duplicate search and the writes must go in signal order.
// Our patch of the library's sources (fstapi-block-packer.patch) hands that
// independent part of every LZ4 block to a packer through the C functions
// below; the packer spreads it over the thread that flushes and helper
// threads of one pool that all writers of the process share, and the
// library writes the results in signal order. The file is byte for byte the
// one the library's own loop writes.
//
// Compiled as C (by the patched library) and as C++ (by the packer).
//
//===----------------------------------------------------------------------===*/

#ifndef QUORV_TAV_RUNTIME_FSTBLOCKPACKER_H
#define QUORV_TAV_RUNTIME_FSTBLOCKPACKER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* A failure inside the packer ends the process rather than unwind C. */
#define QUORV_TAV_FST_NOEXCEPT noexcept
extern "C" {
#else
#define QUORV_TAV_FST_NOEXCEPT
#endif

/* Opaque to the library: an FSTBlockPacker. */
struct fstBlockPacker;

/* The writer's block as it stands when the flush begins. */
struct fstBlockView {
  /* Value changes; each signal's chain starts at valpos_mem[4*i+2]. */
  const unsigned char *vchg_mem;
  uint32_t vchg_siz;
  /* Four words per signal: value offset, width, chain head, last time. */
  const uint32_t *valpos_mem;
  /* Current values; the packer checkpoints each signal's last change. */
  unsigned char *curval_mem;
  uint32_t maxhandle;
};

/* One signal's section of the block, as the library's loop would write it. */
struct fstPackedSignal {
  const unsigned char *data;
  uint32_t length;
  /* Length of the packed changes before compression. */
  uint32_t unpacked_length;
  /* Nonzero when `data` is the compressed form. */
  int compressed;
  /* 1 + the index of an earlier signal of the block with the same data, or
     0. */
  uint32_t duplicate_of;
};

/* The block's packing begins; `view` is read until the finish. */
void fstBlockPackerStart(struct fstBlockPacker *packer,
                         const struct fstBlockView *view)
    QUORV_TAV_FST_NOEXCEPT;
/* Signal `index`'s section; called for every signal with changes, in
   increasing order. `data` stays valid until the finish. */
void fstBlockPackerTake(struct fstBlockPacker *packer, uint32_t index,
                        struct fstPackedSignal *packed) QUORV_TAV_FST_NOEXCEPT;
/* The block's packing ends; returns once no other thread reads it. */
void fstBlockPackerFinish(struct fstBlockPacker *packer) QUORV_TAV_FST_NOEXCEPT;

/* Entry points of the patched library. */
/* Flushes LZ4 blocks through `packer` (null: the library's own loop). */
void fstWriterSetBlockPacker(void *ctx, struct fstBlockPacker *packer);
/* Flushes a block once its value changes take `bytes` (0: no change). */
void fstWriterSetBlockSize(void *ctx, size_t bytes);
/* Gives back to the system the pages of the block memory that lie wholly
   beyond what the block holds now; they read as zero when written again. */
void fstWriterReleaseBlockMemory(void *ctx);

#ifdef __cplusplus
}

#include "support/IntrusiveList.h"
#include "support/ThreadSafety.h"

#include <atomic>
#include <memory>
#include <vector>

namespace quorv::tav::runtime::impl {

namespace fst {
class ChunkPool;
} // namespace fst

/// The packer of one FST writer. It starts no thread of its own: the thread
/// that flushes a block packs it, and offers it to the helper threads of the
/// process's pool (FSTPackerPool.h), which starts them when a block first
/// wants them (so a writer's worker always exists before any helper, and a
/// process at its thread limit loses speed, never a trace). The pool holds
/// at most `maxThreads() - 1` helpers, whatever the writers ask for, and
/// ends them when the last packer is destroyed.
class FSTBlockPacker {
public:
  /// Packs each block on up to `numThreads` threads (at least 1, at most
  /// `maxThreads()`), the flushing one included.
  explicit FSTBlockPacker(uint32_t numThreads);
  /// After the writer's close; the last packer of the process joins the
  /// pool's helpers.
  ~FSTBlockPacker();
  FSTBlockPacker(const FSTBlockPacker &) = delete;
  FSTBlockPacker &operator=(const FSTBlockPacker &) = delete;

  fstBlockPacker *handle() { return reinterpret_cast<fstBlockPacker *>(this); }
  static FSTBlockPacker &of(fstBlockPacker *handle) {
    return *reinterpret_cast<FSTBlockPacker *>(handle);
  }
  /// Threads that may pack one block, the flushing one included.
  uint32_t numThreads() const { return maxHelpers + 1; }
  /// The most threads that pack one block: the cores the process may run
  /// on, at least 2. The pool's helpers are one fewer.
  static uint32_t maxThreads();
  /// The cores the process may run on (its affinity), at least 1.
  static uint32_t usableCores();

  /// Makes room for blocks of `numSignals` signals before the first one.
  void reserve(uint32_t numSignals);

  // The flushing thread's: the worker, or the thread that ends the trace
  // (the simulation thread, the exit handler, the fatal path). They wait
  // for the pool's helpers of this block, which never wait for anything
  // but the pool's lock.
  void start(const fstBlockView &view);
  void take(uint32_t index, fstPackedSignal &packed);
  void finish();
  /// Between blocks: gives back the memory that packing a block took beyond
  /// the tables of the signals, for a writer that may now stay idle. The
  /// next block takes it again.
  void releaseMemory();

  /// The locks of the pool, held across fork() so that a child never
  /// inherits one held by a thread it does not have.
  static void lockPool();
  static void unlockPool();
  /// In a forked child, with the pool's locks held by the fork handler: the
  /// helpers are the parent's, and the pool starts afresh.
  static void forgetPoolInChild();

  class Lane;
  class Pool;

private:
  /// A signal with changes in the block.
  struct Job {
    uint32_t index;
    uint32_t head;
    uint32_t width;
    uint32_t valueOffset;
  };
  /// A job's section; complete once `block` is the current block's number.
  struct Result {
    const unsigned char *data;
    uint32_t length;
    uint32_t unpackedLength;
    bool compressed;
    uint64_t hash;
    std::atomic<uint32_t> block{0};
  };

  /// Flushing thread or helper: packs jobs nobody has claimed yet.
  void runJobs(Lane &lane);
  void complete(Lane &lane, uint32_t job, const unsigned char *packed,
                uint32_t length) EXCLUDES(mutex);
  uint32_t findDuplicate(uint32_t job);

  /// The pool's locks (FSTPackerPool.h): the end of its helpers, and the
  /// rest of it.
  static Mutex poolEndMutex ACQUIRED_BEFORE(poolMutex);
  static Mutex poolMutex;

  // Helpers that may join one block.
  uint32_t maxHelpers;
  // One for the flushing thread, then one for each helper of a block.
  std::vector<std::unique_ptr<Lane>> lanes;
  std::unique_ptr<fst::ChunkPool> chunkPool;

  // Written by the flushing thread between blocks, read by all during one:
  // the offer under poolMutex orders the writes before a helper's reads,
  // and the withdrawal a helper's last reads before the next writes.
  fstBlockView view{};
  std::vector<Job> jobs;
  std::unique_ptr<Result[]> results;
  size_t resultCapacity = 0;
  uint32_t blockNumber = 0;
  std::atomic<uint32_t> nextJob{0};

  // The flushing thread's own: the next job to take, and the duplicate
  // search, a table of job + 1 (0: empty) by hash.
  uint32_t nextTake = 0;
  std::vector<uint32_t> duplicateTable;
  /// The longest packed chain so far.
  uint32_t mostPacked = 0;

  // The flushing thread's, during a block: the block is offered to helpers.
  bool shared = false;

  // Guards no member: a job's completion is its result's atomic `block`.
  // A helper that completes one takes it, so that the flushing thread
  // cannot miss the notification between its check and its wait.
  Mutex mutex;
  // Wakes the flushing thread when a job is complete.
  Condition doneCondition;

  // The block on offer, the helpers it may still take, the lane of the
  // next, those that have joined; the flushing thread waits on
  // `helpersLeft` until they have all left. The links are reached only
  // through the pool's list of blocks, which poolMutex guards.
  IntrusiveListLinks<FSTBlockPacker> listLinks;
  friend class IntrusiveList<FSTBlockPacker>;
  uint32_t openSlots GUARDED_BY(poolMutex) = 0;
  uint32_t nextLane GUARDED_BY(poolMutex) = 1;
  uint32_t helpersInBlock GUARDED_BY(poolMutex) = 0;
  Condition helpersLeft;
};

} // namespace quorv::tav::runtime::impl
#endif

#endif
