//===- FSTPageMemory.h - The memory of an FST block's packing ---*- C++ -*-===//
//
// The memory of a block's packing comes straight from the system in pages,
// and is touched only where it is written: a chunk and a chain buffer cost
// what the block puts in them, and what is given back leaves the process at
// once. Chunks are sized for the block; after it, those it did not need go,
// and `release` gives back the rest. Out of memory is the fatal error.
//
// The chain buffers and arenas are each one thread's; the chunk pool is
// shared by the threads that pack one block.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_FSTPAGEMEMORY_H
#define QUORV_TAV_RUNTIME_FSTPAGEMEMORY_H

#include "support/ThreadSafety.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorv::tav::runtime::impl::fst {

/// The bytes of an arena chunk, for blocks large enough; smaller blocks
/// take smaller chunks, down to a page.
constexpr size_t MaxChunkBytes = size_t(1) << 20;
constexpr size_t MinChunkBytes = size_t(4) << 10;

/// Pages of memory from the system, untouched until written; given back
/// whole when the buffer goes.
class PageBuffer {
public:
  PageBuffer() = default;
  explicit PageBuffer(size_t bytes);
  ~PageBuffer();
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
  void ensureCapacity(size_t bytes);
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
  void grow(size_t bytes);

  PageBuffer storage;
  size_t capacity = 0;
  size_t front = 0;
};

/// Chunks that hold a block's sections until the block is written, shared
/// by the lanes and reused from block to block: how a block's sections fall
/// on the lanes varies, their total much less, so the chunks soon suffice.
class ChunkPool {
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
  void reset(size_t newChunkBytes, size_t numLanes) EXCLUDES(mutex);
  /// After a block: the chunks beyond what the next one makes go.
  void shrink(size_t numLanes) EXCLUDES(mutex);
  void release() EXCLUDES(mutex);
  /// A chunk of at least `bytes` that nobody uses in this block.
  Chunk &take(size_t bytes) EXCLUDES(mutex);

private:
  Mutex mutex;
  std::vector<std::unique_ptr<Chunk>> chunks GUARDED_BY(mutex);
  size_t next GUARDED_BY(mutex) = 0;
  size_t mostTaken GUARDED_BY(mutex) = 0;
  size_t chunkBytes GUARDED_BY(mutex) = MaxChunkBytes;
};

/// A lane's part of the chunk pool: the chunk it fills.
class Arena {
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

} // namespace quorv::tav::runtime::impl::fst

#endif
