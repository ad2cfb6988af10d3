//===- FSTBlockPacker.cpp - FST block flush on several threads ------------===//
//
// Each signal's changes form a chain from its last change back to its first
// through the whole block, so the walk waits on one load after the other. A
// lane therefore walks several chains at once, and prefetches each chain's
// next change while it packs the others'. Every packed signal stays in a
// chunk of the packer's until the block is written, so that the duplicate
// search compares against it in place.
//
// The memory of a block's packing comes straight from the system in pages,
// and is touched only where it is written: a chunk and a chain buffer cost
// what the block puts in them, and what is given back leaves the process at
// once. Chunks are sized for the block; after it, those it did not need go,
// and `releaseMemory` gives back the rest.
//
// The packing and the compression are those of the writer library's own
// flush loop, byte for byte (fstapi.c, fstWriterFlushContextPrivate).
//
//===----------------------------------------------------------------------===//

#include "trace/fst/FSTBlockPacker.h"
#include "support/ExceptionBarrier.h"
#include "support/Messages.h"
#include "trace/WorkerSignals.h"

#include "lz4.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <sched.h>
#include <sys/mman.h>
#include <system_error>
#include <thread>

namespace quorv::tav::runtime::impl {

namespace {

/// Chains a lane walks at once.
constexpr uint32_t ChainsAtOnce = 8;
/// The bytes of an arena chunk, for blocks large enough; smaller blocks
/// take smaller chunks, down to a page.
constexpr size_t MaxChunkBytes = size_t(1) << 20;
constexpr size_t MinChunkBytes = size_t(4) << 10;
/// The most that each chain buffer is sized for ahead of a block; longer
/// chains grow the buffers they land on, as needed.
constexpr size_t ScratchAheadBytes = size_t(256) << 10;

uint32_t loadWord(const unsigned char *bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, sizeof(word));
  return word;
}

/// The library's varint: seven bits per byte, low group first.
uint32_t readVarint(const unsigned char *bytes, uint32_t &length) {
  uint32_t value = 0;
  uint32_t shift = 0;
  length = 0;
  unsigned char byte;
  do {
    byte = bytes[length++];
    value |= uint32_t(byte & 0x7f) << shift;
    shift += 7;
  } while ((byte & 0x80) && shift < 32);
  return value;
}

uint32_t varintLength(const unsigned char *bytes) {
  uint32_t length = 1;
  while (bytes[length - 1] & 0x80)
    ++length;
  return length;
}

/// Writes `value` as a varint ending just before `end`; returns its start.
unsigned char *varintBefore(unsigned char *end, uint32_t value) {
  uint32_t count = 1;
  for (uint32_t rest = value >> 7; rest; rest >>= 7)
    ++count;
  unsigned char *start = end - count;
  for (uint32_t i = 0; i + 1 < count; ++i, value >>= 7)
    start[i] = static_cast<unsigned char>(value) | 0x80;
  start[count - 1] = static_cast<unsigned char>(value);
  return start;
}

/// The code of a one-bit change, as the library packs it.
uint32_t oneBitCode(unsigned char value, uint32_t timeDelta) {
  // FST_RCV_X .. FST_RCV_D of fstapi.c, in the order of the library's switch.
  switch (value) {
  case '0':
  case '1':
    return ((value & 1) << 1) | (timeDelta << 2);
  case 'x':
  case 'X':
    return 1 | (0 << 1) | (timeDelta << 4);
  case 'z':
  case 'Z':
    return 1 | (1 << 1) | (timeDelta << 4);
  case 'h':
  case 'H':
    return 1 | (2 << 1) | (timeDelta << 4);
  case 'u':
  case 'U':
    return 1 | (3 << 1) | (timeDelta << 4);
  case 'w':
  case 'W':
    return 1 | (4 << 1) | (timeDelta << 4);
  case 'l':
  case 'L':
    return 1 | (5 << 1) | (timeDelta << 4);
  default:
    return 1 | (6 << 1) | (timeDelta << 4);
  }
}

/// True when all `width` bytes are '0' or '1'.
bool isBinary(const unsigned char *text, uint32_t width) {
  uint32_t i = 0;
  for (; i + 8 <= width; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, sizeof(word));
    if ((word & ~0x0101010101010101ULL) != 0x3030303030303030ULL)
      return false;
  }
  for (; i < width; ++i)
    if ((text[i] & ~1) != '0')
      return false;
  return true;
}

/// Packs the digits of `text`, eight to a byte, the first digit in the
/// top bit; writes ceil(width / 8) bytes ending before `end`.
unsigned char *packedDigitsBefore(unsigned char *end, const unsigned char *text,
                                  uint32_t width) {
  uint32_t bytes = (width + 7) / 8;
  unsigned char *start = end - bytes;
  uint32_t whole = width / 8;
  for (uint32_t i = 0; i < whole; ++i) {
    uint64_t word;
    std::memcpy(&word, text + 8 * i, sizeof(word));
    // Bit 0 of byte j lands in bit 63 - j; no two products overlap.
    start[i] = static_cast<unsigned char>(
        ((word & 0x0101010101010101ULL) * 0x8040201008040201ULL) >> 56);
  }
  if (whole != bytes) {
    unsigned char last = 0;
    for (uint32_t j = 0; j < width % 8; ++j)
      last |= static_cast<unsigned char>((text[8 * whole + j] & 1) << (7 - j));
    start[whole] = last;
  }
  return start;
}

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

/// Pages of memory from the system, untouched until written; given back
/// whole when the buffer goes. Out of memory is the fatal error.
class PageBuffer {
public:
  PageBuffer() = default;
  explicit PageBuffer(size_t bytes) : length(bytes) {
    void *pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
      fatalOutOfMemory();
    bytesOfPages = static_cast<unsigned char *>(pages);
  }
  ~PageBuffer() {
    if (bytesOfPages)
      ::munmap(bytesOfPages, length);
  }
  PageBuffer(PageBuffer &&other) noexcept
      : bytesOfPages(other.bytesOfPages), length(other.length) {
    other.bytesOfPages = nullptr;
    other.length = 0;
  }
  PageBuffer &operator=(PageBuffer &&other) noexcept {
    std::swap(bytesOfPages, other.bytesOfPages);
    std::swap(length, other.length);
    return *this;
  }

  unsigned char *get() const { return bytesOfPages; }
  size_t size() const { return length; }

private:
  unsigned char *bytesOfPages = nullptr;
  size_t length = 0;
};

/// Bytes built from the end towards the front; grows as needed and keeps
/// its size for the next block, until released.
class BackwardBuffer {
public:
  void reset() { front = capacity; }
  /// Room for `bytes` in all; only while the buffer is empty.
  void ensureCapacity(size_t bytes) {
    if (capacity >= bytes)
      return;
    // A power of two, so that a slowly growing need grows it rarely.
    size_t newCapacity = 4096;
    while (newCapacity < bytes)
      newCapacity *= 2;
    storage = PageBuffer(newCapacity);
    capacity = front = newCapacity;
  }
  void release() {
    storage = PageBuffer();
    capacity = front = 0;
  }
  /// The front, with at least `bytes` free before it.
  unsigned char *reserve(size_t bytes) {
    if (front < bytes)
      grow(bytes);
    return storage.get() + front;
  }
  void setFront(unsigned char *newFront) {
    front = size_t(newFront - storage.get());
  }
  const unsigned char *data() const { return storage.get() + front; }
  uint32_t size() const { return uint32_t(capacity - front); }

private:
  void grow(size_t bytes) {
    size_t used = capacity - front;
    size_t newCapacity = std::max({capacity * 2, used + bytes, size_t(4096)});
    PageBuffer newStorage(newCapacity);
    if (used)
      std::memcpy(newStorage.get() + newCapacity - used, storage.get() + front,
                  used);
    storage = std::move(newStorage);
    capacity = newCapacity;
    front = newCapacity - used;
  }

  PageBuffer storage;
  size_t capacity = 0;
  size_t front = 0;
};

/// The cores the process may run on.
uint32_t usableCores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof(cores), &cores) == 0)
    return uint32_t(CPU_COUNT(&cores));
  return std::thread::hardware_concurrency();
}

} // namespace

/// Chunks that hold a block's sections until the block is written, shared
/// by the lanes and reused from block to block: how a block's sections fall
/// on the lanes varies, their total much less, so the chunks soon suffice.
class FSTBlockPacker::ChunkPool {
public:
  struct Chunk {
    PageBuffer bytes;
    size_t size() const { return bytes.size(); }
  };

  /// Frees every chunk for the next block, whose chunks are `chunkBytes`
  /// long (chunks of another size go), and makes a quarter more than the
  /// busiest block of that size took, and a chunk for each of `numLanes`
  /// lanes: blocks differ a little, and how their sections fall on the
  /// lanes more. A chunk costs no memory before it is written.
  void reset(size_t newChunkBytes, size_t numLanes) {
    std::lock_guard<std::mutex> lock(mutex);
    if (newChunkBytes != chunkBytes) {
      chunks.clear();
      mostTaken = 0;
    }
    chunkBytes = newChunkBytes;
    while (chunks.size() < mostTaken + mostTaken / 4 + numLanes)
      chunks.push_back(std::make_unique<Chunk>(Chunk{PageBuffer(chunkBytes)}));
    next = 0;
  }
  /// After a block: the chunks beyond what the next one makes go.
  void shrink(size_t numLanes) {
    std::lock_guard<std::mutex> lock(mutex);
    mostTaken = std::max(mostTaken, next);
    size_t keep = mostTaken + mostTaken / 4 + numLanes;
    if (chunks.size() > keep)
      chunks.resize(keep);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    chunks.clear();
    chunks.shrink_to_fit();
    next = 0;
    mostTaken = 0;
  }
  /// A chunk of at least `bytes` that nobody uses in this block.
  Chunk &take(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    while (next < chunks.size() && chunks[next]->size() < bytes)
      ++next;
    if (next == chunks.size())
      chunks.push_back(std::make_unique<Chunk>(
          Chunk{PageBuffer(std::max(bytes, chunkBytes))}));
    return *chunks[next++];
  }

private:
  std::mutex mutex;
  // Guarded by mutex.
  std::vector<std::unique_ptr<Chunk>> chunks;
  size_t next = 0;
  size_t mostTaken = 0;
  size_t chunkBytes = MaxChunkBytes;
};

/// A lane's part of the pool: the chunk it fills.
class FSTBlockPacker::Arena {
public:
  void reset() { current = nullptr; }
  unsigned char *reserve(ChunkPool &pool, size_t bytes) {
    if (!current || used + bytes > current->size()) {
      current = &pool.take(bytes);
      used = 0;
    }
    return current->bytes.get() + used;
  }
  void commit(size_t bytes) { used += bytes; }

private:
  ChunkPool::Chunk *current = nullptr;
  size_t used = 0;
};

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

/// The helper threads of every writer of the process. Made by the first
/// packer and never destroyed, so that a helper never outlives it; its
/// helpers end with the last packer and start again with the next block
/// that wants them.
class FSTBlockPacker::Pool {
public:
  explicit Pool(uint32_t maxHelpers)
      : maxHelpers(maxHelpers),
        helpers(std::make_unique<std::thread[]>(maxHelpers)),
        ending(std::make_unique<std::thread[]>(maxHelpers)) {}

  /// Starts helpers, on the calling thread, until there are `wanted` (at
  /// most `maxHelpers`). A thread that cannot be started leaves the pool
  /// smaller until its helpers have ended.
  void ensureHelpers(uint32_t wanted);
  void helperLoop(uint64_t generation);
  /// The last packer is gone: the helpers are told to end, and joined.
  void endHelpers();

  const uint32_t maxHelpers;
  // Starting, running and ending are guarded by poolMutexGlobal; the count
  // is read without it on the way into a block.
  std::unique_ptr<std::thread[]> helpers;
  std::atomic<uint32_t> numHelpers{0};
  // Blocks that helpers may join, the oldest first.
  IntrusiveList<FSTBlockPacker> openBlocks;
  std::condition_variable workCondition;
  uint32_t numPackers = 0;
  // Helpers of an older generation end.
  uint64_t generation = 0;
  bool startFailed = false;
  // Guarded by poolEndMutexGlobal: the helpers being joined.
  std::unique_ptr<std::thread[]> ending;
};

namespace {

// Both constant-initialised: nothing runs before main or after exit. The
// pool's state is guarded by poolMutexGlobal; the end of its helpers is
// serialised by poolEndMutexGlobal, taken first.
std::mutex poolEndMutexGlobal;
std::mutex poolMutexGlobal;
FSTBlockPacker::Pool *poolGlobal = nullptr;

} // namespace

void FSTBlockPacker::Pool::ensureHelpers(uint32_t wanted) {
  wanted = std::min(wanted, maxHelpers);
  if (numHelpers.load(std::memory_order_relaxed) >= wanted)
    return;
  // The helpers take none of the host's signals, like the trace workers;
  // the mask of this thread is put back when it goes.
  AsynchronousSignalsBlocked inheritedByHelpers;
  std::lock_guard<std::mutex> lock(poolMutexGlobal);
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

void FSTBlockPacker::Pool::helperLoop(uint64_t current) {
  std::unique_lock<std::mutex> lock(poolMutexGlobal);
  for (;;) {
    workCondition.wait(lock, [&] {
      return generation != current || openBlocks.oldest() != nullptr;
    });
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
      packer.helpersLeft.notify_all();
  }
}

void FSTBlockPacker::Pool::endHelpers() {
  uint32_t count;
  {
    std::lock_guard<std::mutex> lock(poolMutexGlobal);
    count = numHelpers.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i)
      ending[i] = std::move(helpers[i]);
    numHelpers.store(0, std::memory_order_relaxed);
    ++generation;
    startFailed = false;
  }
  workCondition.notify_all();
  // A helper that ends the last packer itself is on its way into a fatal
  // error, whose abort ends it.
  for (uint32_t i = 0; i < count; ++i) {
    if (ending[i].get_id() == std::this_thread::get_id())
      ending[i].detach();
    else
      ending[i].join();
  }
}

uint32_t FSTBlockPacker::maxThreads() {
  return std::max<uint32_t>(usableCores(), 2);
}

FSTBlockPacker::FSTBlockPacker(uint32_t numThreads)
    : maxHelpers(std::clamp<uint32_t>(numThreads, 1, maxThreads()) - 1),
      chunkPool(std::make_unique<ChunkPool>()) {
  for (uint32_t i = 0; i <= maxHelpers; ++i)
    lanes.push_back(std::make_unique<Lane>());
  std::lock_guard<std::mutex> lock(poolMutexGlobal);
  if (!poolGlobal)
    poolGlobal = new Pool(maxThreads() - 1);
  ++poolGlobal->numPackers;
}

FSTBlockPacker::~FSTBlockPacker() {
  std::lock_guard<std::mutex> endLock(poolEndMutexGlobal);
  bool last;
  {
    std::lock_guard<std::mutex> lock(poolMutexGlobal);
    last = --poolGlobal->numPackers == 0;
  }
  if (last)
    poolGlobal->endHelpers();
}

void FSTBlockPacker::lockPool() {
  poolEndMutexGlobal.lock();
  poolMutexGlobal.lock();
}

void FSTBlockPacker::unlockPool() {
  poolMutexGlobal.unlock();
  poolEndMutexGlobal.unlock();
}

void FSTBlockPacker::forgetPoolInChild() {
  Pool *pool = poolGlobal;
  if (!pool)
    return;
  // The handles name the parent's threads: forgotten, not detached, and the
  // condition variable made anew, since they may count among its waiters.
  for (uint32_t i = 0; i < pool->numHelpers; ++i)
    new (&pool->helpers[i]) std::thread();
  pool->numHelpers.store(0, std::memory_order_relaxed);
  new (&pool->openBlocks) IntrusiveList<FSTBlockPacker>();
  new (&pool->workCondition) std::condition_variable();
  pool->numPackers = 0;
  ++pool->generation;
  pool->startFailed = false;
}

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
  Pool &pool = *poolGlobal;
  pool.ensureHelpers(slots);
  {
    std::lock_guard<std::mutex> lock(poolMutexGlobal);
    openSlots = slots;
    nextLane = 1;
    pool.openBlocks.pushBack(*this);
  }
  pool.workCondition.notify_all();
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
    std::lock_guard<std::mutex> lock(mutex);
  }
  doneCondition.notify_all();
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
    std::unique_lock<std::mutex> lock(mutex);
    doneCondition.wait(lock, [&] {
      return result.block.load(std::memory_order_acquire) == blockNumber;
    });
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
    // No helper joins from here on, and those that did are waited for: one
    // may still be on its way out of the block.
    std::unique_lock<std::mutex> lock(poolMutexGlobal);
    poolGlobal->openBlocks.remove(*this);
    openSlots = 0;
    helpersLeft.wait(lock, [this] { return helpersInBlock == 0; });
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
