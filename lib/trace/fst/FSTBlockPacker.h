/*===- FSTBlockPacker.h - FST block flush on several threads ----*- C -*-===//
//
// When the FST writer library flushes a block, each signal's chain of value
// changes is walked, packed and compressed on its own, and only the position
// bookkeeping, the duplicate search and the writes must go in signal order.
// Our patch of the library's sources (fstapi-block-packer.patch) hands that
// independent part of every LZ4 block to a packer through the C functions
// below; the packer spreads it over threads that it owns, and the library
// writes the results in signal order. The file is byte for byte the one the
// library's own loop writes.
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

#ifdef __cplusplus
}

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorv::tav::runtime::impl {

/// The packer of one FST writer: its threads start with it and are joined
/// when it is destroyed, after the writer's close. The thread that flushes
/// packs too, so `numThreads` 1 starts none.
class FSTBlockPacker {
public:
  explicit FSTBlockPacker(uint32_t numThreads);
  ~FSTBlockPacker();
  FSTBlockPacker(const FSTBlockPacker &) = delete;
  FSTBlockPacker &operator=(const FSTBlockPacker &) = delete;

  fstBlockPacker *handle() { return reinterpret_cast<fstBlockPacker *>(this); }
  static FSTBlockPacker &of(fstBlockPacker *handle) {
    return *reinterpret_cast<FSTBlockPacker *>(handle);
  }
  /// Threads that pack, the flushing one included.
  uint32_t numThreads() const { return uint32_t(helpers.size()) + 1; }

  /// Makes room for blocks of `numSignals` signals before the first one.
  void reserve(uint32_t numSignals);

  void start(const fstBlockView &view);
  void take(uint32_t index, fstPackedSignal &packed);
  void finish();

  class Lane;
  class ChunkPool;
  class Arena;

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

  void helperLoop(Lane &lane);
  void runJobs(Lane &lane);
  void complete(Lane &lane, uint32_t job, const unsigned char *packed,
                uint32_t length);
  uint32_t findDuplicate(uint32_t job);

  std::vector<std::unique_ptr<Lane>> lanes;
  std::unique_ptr<ChunkPool> chunkPool;
  std::vector<std::thread> helpers;

  // Written by the flushing thread between blocks, read by all during one.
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

  std::mutex mutex;
  // Wakes the helpers for a block or for the stop.
  std::condition_variable workCondition;
  // Wakes the flushing thread when a job is complete or a helper idle.
  std::condition_variable doneCondition;
  // Guarded by mutex.
  uint32_t startedBlock = 0;
  uint32_t busyHelpers = 0;
  bool stopping = false;
};

} // namespace quorv::tav::runtime::impl
#endif

#endif
