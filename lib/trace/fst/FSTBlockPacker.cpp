//===- FSTBlockPacker.cpp - FST block flush on several threads ------------===//
//
// Each signal's changes form a chain from its last change back to its first
// through the whole block, so the walk waits on one load after the other. A
// lane therefore walks several chains at once, and prefetches each chain's
// next change while it packs the others'. Every packed signal stays in a
// chunk of the packer's (FSTPageMemory.h) until the block is written, so
// that the duplicate search compares against it in place.
//
// The packing and the compression are those of the writer library's own
// flush loop, byte for byte (fstapi.c, fstWriterFlushContextPrivate).
//
//===----------------------------------------------------------------------===//

#include "trace/fst/FSTBlockPacker.h"
#include "support/ExceptionBarrier.h"
#include "trace/fst/FSTPackerPool.h"
#include "trace/fst/FSTPageMemory.h"
#include "trace/fst/FSTValuePacking.h"

#include "lz4.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace quorv::tav::runtime::impl {

using namespace fst;

namespace {

/// Chains a lane walks at once.
constexpr uint32_t ChainsAtOnce = 8;
/// The most that each chain buffer is sized for ahead of a block; longer
/// chains grow the buffers they land on, as needed.
constexpr size_t ScratchAheadBytes = size_t(256) << 10;

uint64_t hashBytes(const unsigned char *bytes, uint32_t length) {
  uint64_t hash = 0x9e3779b97f4a7c15ULL ^ length;
  uint32_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof(word));
    hash = (hash ^ word) * 0xff51afd7ed558ccdULL;
    hash ^= hash >> 29;
  }
  for (; i < length; ++i)
    hash = (hash ^ bytes[i]) * 0x100000001b3ULL;
  return hash ^ (hash >> 32);
}

} // namespace

class FSTBlockPacker::Lane {
public:
  /// A chain being walked.
  struct Cursor {
    uint32_t job;
    uint32_t offset;
    uint32_t width;
  };
  Cursor cursors[ChainsAtOnce];
  BackwardBuffer scratch[ChainsAtOnce];
  Arena arena;
};

FSTBlockPacker::FSTBlockPacker(uint32_t numThreads)
    : maxHelpers(std::clamp<uint32_t>(numThreads, 1, maxThreads()) - 1),
      chunkPool(std::make_unique<ChunkPool>()) {
  for (uint32_t i = 0; i <= maxHelpers; ++i)
    lanes.push_back(std::make_unique<Lane>());
  Pool::addPacker();
}

FSTBlockPacker::~FSTBlockPacker() { Pool::removePacker(); }

void FSTBlockPacker::reserve(uint32_t numSignals) {
  jobs.reserve(numSignals);
  if (numSignals > resultCapacity) {
    results = std::make_unique<Result[]>(numSignals);
    resultCapacity = numSignals;
  }
  size_t tableSize = 16;
  while (tableSize < 2 * size_t(numSignals))
    tableSize *= 2;
  duplicateTable.reserve(tableSize);
}

void FSTBlockPacker::start(const fstBlockView &newView) {
  view = newView;
  jobs.clear();
  for (uint32_t i = 0; i < view.maxhandle; ++i) {
    const uint32_t *valpos = view.valpos_mem + 4 * i;
    if (valpos[2])
      jobs.push_back({i, valpos[2], valpos[1], valpos[0]});
  }
  if (jobs.size() > resultCapacity) {
    results = std::make_unique<Result[]>(jobs.size());
    resultCapacity = jobs.size();
  }
  size_t tableSize = 16;
  while (tableSize < 2 * jobs.size())
    tableSize *= 2;
  duplicateTable.assign(tableSize, 0);
  // A lane claims `ChainsAtOnce` chains at once: a block of few signals has
  // work for few helpers, and wakes no more.
  uint32_t numJobs = uint32_t(jobs.size());
  uint32_t lanesOfWork = (numJobs + ChainsAtOnce - 1) / ChainsAtOnce;
  uint32_t slots = std::min(maxHelpers, lanesOfWork > 1 ? lanesOfWork - 1 : 0);
  // Each chain buffer is made twice as large as the longest packed chain so
  // far (within limits), so that chains need not grow them at random later.
  size_t scratchBytes = std::min(2 * size_t(mostPacked), ScratchAheadBytes);
  for (uint32_t i = 0; i <= slots; ++i) {
    lanes[i]->arena.reset();
    for (BackwardBuffer &scratch : lanes[i]->scratch)
      scratch.ensureCapacity(scratchBytes);
  }
  // Chunks sized for the block: its sections take no more bytes than its
  // changes, spread over the lanes that pack them.
  size_t chunkBytes = MinChunkBytes;
  while (chunkBytes < MaxChunkBytes &&
         chunkBytes * 4 * (slots + 1) < view.vchg_siz)
    chunkBytes *= 2;
  chunkPool->reset(chunkBytes, slots + 1);
  nextTake = 0;
  ++blockNumber;
  // A wrapped number must not match a result of long ago.
  if (blockNumber == 0) {
    for (size_t i = 0; i < resultCapacity; ++i)
      results[i].block.store(0, std::memory_order_relaxed);
    blockNumber = 1;
  }
  nextJob.store(0, std::memory_order_relaxed);
  shared = slots > 0;
  if (!shared)
    return;
  Pool::get().offer(*this, slots);
}

void FSTBlockPacker::runJobs(Lane &lane) {
  const unsigned char *changes = view.vchg_mem;
  uint32_t numJobs = uint32_t(jobs.size());
  uint32_t active = 0;
  bool claimable = true;
  for (;;) {
    // Fill the free cursors with chains nobody has claimed yet.
    while (claimable && active < ChainsAtOnce) {
      uint32_t job = nextJob.fetch_add(1, std::memory_order_relaxed);
      if (job >= numJobs) {
        claimable = false;
        break;
      }
      const Job &signal = jobs[job];
      const unsigned char *last = changes + signal.head + 4;
      // The value at the end of the block is the next block's start value.
      if (signal.width == 1)
        view.curval_mem[signal.valueOffset] = last[varintLength(last)];
      else if (signal.width > 1)
        std::memcpy(view.curval_mem + signal.valueOffset,
                    last + varintLength(last), signal.width);
      lane.cursors[active] = {job, signal.head, signal.width};
      lane.scratch[active].reset();
      ++active;
    }
    if (active == 0)
      return;
    // One change of every chain in walk, then the next round.
    for (uint32_t c = 0; c < active;) {
      Lane::Cursor &cursor = lane.cursors[c];
      BackwardBuffer &scratch = lane.scratch[c];
      const unsigned char *entry = changes + cursor.offset;
      uint32_t next = loadWord(entry);
      uint32_t skip;
      uint32_t timeDelta = readVarint(entry + 4, skip);
      const unsigned char *value = entry + 4 + skip;
      if (cursor.width == 1) {
        unsigned char *front = scratch.reserve(5);
        scratch.setFront(varintBefore(front, oneBitCode(*value, timeDelta)));
      } else if (cursor.width == 0) {
        uint32_t lengthBytes;
        uint32_t length = readVarint(value, lengthBytes);
        value += lengthBytes;
        unsigned char *front = scratch.reserve(size_t(length) + 10);
        front -= length;
        std::memcpy(front, value, length);
        front = varintBefore(front, length);
        scratch.setFront(varintBefore(front, timeDelta << 1));
      } else {
        unsigned char *front = scratch.reserve(size_t(cursor.width) + 5);
        if (isBinary(value, cursor.width)) {
          front = packedDigitsBefore(front, value, cursor.width);
          scratch.setFront(varintBefore(front, timeDelta << 1));
        } else {
          front -= cursor.width;
          std::memcpy(front, value, cursor.width);
          scratch.setFront(varintBefore(front, (timeDelta << 1) | 1));
        }
      }
      if (next) {
        cursor.offset = next;
        const unsigned char *ahead = changes + next;
        __builtin_prefetch(ahead);
        if (cursor.width > 56)
          __builtin_prefetch(ahead + 64);
        ++c;
        continue;
      }
      complete(lane, cursor.job, scratch.data(), scratch.size());
      // The last cursor takes the finished one's place.
      --active;
      if (c != active) {
        std::swap(lane.cursors[c], lane.cursors[active]);
        std::swap(lane.scratch[c], lane.scratch[active]);
      }
    }
  }
}

void FSTBlockPacker::complete(Lane &lane, uint32_t job,
                              const unsigned char *packed, uint32_t length) {
  Result &result = results[job];
  result.unpackedLength = length;
  result.compressed = false;
  unsigned char *target;
  uint32_t written = length;
  // As the library: only sections over 32 bytes are compressed, and kept
  // compressed only when that is shorter.
  if (length > 32) {
    int bound = LZ4_compressBound(int(length));
    target = lane.arena.reserve(*chunkPool, size_t(bound));
    int size = LZ4_compress_default(reinterpret_cast<const char *>(packed),
                                    reinterpret_cast<char *>(target),
                                    int(length), bound);
    if (uint32_t(size) < length) {
      written = uint32_t(size);
      result.compressed = true;
    } else {
      std::memcpy(target, packed, length);
    }
  } else {
    target = lane.arena.reserve(*chunkPool, length);
    std::memcpy(target, packed, length);
  }
  lane.arena.commit(written);
  result.data = target;
  result.length = written;
  result.hash = hashBytes(target, written);
  result.block.store(blockNumber, std::memory_order_release);
  if (shared) {
    // Under the mutex, so that the flushing thread cannot miss it between
    // its check and its wait.
    MutexLock lock(mutex);
  }
  doneCondition.notifyAll();
}

uint32_t FSTBlockPacker::findDuplicate(uint32_t job) {
  const Result &result = results[job];
  size_t mask = duplicateTable.size() - 1;
  for (size_t slot = result.hash & mask;; slot = (slot + 1) & mask) {
    uint32_t entry = duplicateTable[slot];
    if (entry == 0) {
      duplicateTable[slot] = job + 1;
      return 0;
    }
    const Result &earlier = results[entry - 1];
    if (earlier.hash == result.hash && earlier.length == result.length &&
        std::memcmp(earlier.data, result.data, result.length) == 0)
      return jobs[entry - 1].index + 1;
  }
}

void FSTBlockPacker::take(uint32_t index, fstPackedSignal &packed) {
  uint32_t job = nextTake++;
  assert(job < jobs.size() && jobs[job].index == index &&
         "sections are taken in signal order");
  (void)index;
  Result &result = results[job];
  if (result.block.load(std::memory_order_acquire) != blockNumber) {
    // Pack what nobody has claimed yet, then wait for the rest.
    runJobs(*lanes[0]);
    MutexLock lock(mutex);
    while (result.block.load(std::memory_order_acquire) != blockNumber)
      doneCondition.wait(mutex);
  }
  mostPacked = std::max(mostPacked, result.unpackedLength);
  packed.data = result.data;
  packed.length = result.length;
  packed.unpacked_length = result.unpackedLength;
  packed.compressed = result.compressed;
  packed.duplicate_of = findDuplicate(job);
}

void FSTBlockPacker::finish() {
  assert(nextTake == jobs.size() && "every section is taken");
  if (shared) {
    Pool::get().withdraw(*this);
    shared = false;
  }
  chunkPool->shrink(lanes.size());
}

void FSTBlockPacker::releaseMemory() {
  chunkPool->release();
  for (std::unique_ptr<Lane> &lane : lanes) {
    lane->arena.reset();
    for (BackwardBuffer &scratch : lane->scratch)
      scratch.release();
  }
  mostPacked = 0;
}

} // namespace quorv::tav::runtime::impl

using quorv::tav::runtime::impl::exceptionBarrier;
using quorv::tav::runtime::impl::FSTBlockPacker;

extern "C" {

// Memory that runs out while a block is packed is the runtime's fatal
// error, as everywhere else, not an exception into the C library.
void fstBlockPackerStart(fstBlockPacker *packer,
                         const fstBlockView *view) noexcept {
  exceptionBarrier([&] { FSTBlockPacker::of(packer).start(*view); });
}

void fstBlockPackerTake(fstBlockPacker *packer, uint32_t index,
                        fstPackedSignal *packed) noexcept {
  exceptionBarrier([&] { FSTBlockPacker::of(packer).take(index, *packed); });
}

void fstBlockPackerFinish(fstBlockPacker *packer) noexcept {
  exceptionBarrier([&] { FSTBlockPacker::of(packer).finish(); });
}
}
