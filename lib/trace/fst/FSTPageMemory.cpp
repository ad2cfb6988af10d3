//===- FSTPageMemory.cpp - The memory of an FST block's packing -----------===//

#include "trace/fst/FSTPageMemory.h"
#include "support/Messages.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>

namespace quorv::tav::runtime::impl::fst {

// Worker or simulation thread, while a block is flushed: out of memory is
// the fatal error, as for any other allocation of the runtime.
PageBuffer::PageBuffer(size_t bytes) : length(bytes) {
  void *pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED)
    fatalOutOfMemory();
  bytesOfPages = static_cast<unsigned char *>(pages);
}

PageBuffer::~PageBuffer() {
  if (bytesOfPages)
    ::munmap(bytesOfPages, length);
}

void BackwardBuffer::ensureCapacity(size_t bytes) {
  if (capacity >= bytes)
    return;
  // A power of two, so that a slowly growing need grows it rarely.
  size_t newCapacity = 4096;
  while (newCapacity < bytes)
    newCapacity *= 2;
  storage = PageBuffer(newCapacity);
  capacity = front = newCapacity;
}

void BackwardBuffer::grow(size_t bytes) {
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

void ChunkPool::reset(size_t newChunkBytes, size_t numLanes) {
  MutexLock lock(mutex);
  if (newChunkBytes != chunkBytes) {
    chunks.clear();
    mostTaken = 0;
  }
  chunkBytes = newChunkBytes;
  while (chunks.size() < mostTaken + mostTaken / 4 + numLanes)
    chunks.push_back(std::make_unique<Chunk>(Chunk{PageBuffer(chunkBytes)}));
  next = 0;
}

void ChunkPool::shrink(size_t numLanes) {
  MutexLock lock(mutex);
  mostTaken = std::max(mostTaken, next);
  size_t keep = mostTaken + mostTaken / 4 + numLanes;
  if (chunks.size() > keep)
    chunks.resize(keep);
}

void ChunkPool::release() {
  MutexLock lock(mutex);
  chunks.clear();
  chunks.shrink_to_fit();
  next = 0;
  mostTaken = 0;
}

ChunkPool::Chunk &ChunkPool::take(size_t bytes) {
  MutexLock lock(mutex);
  while (next < chunks.size() && chunks[next]->size() < bytes)
    ++next;
  if (next == chunks.size())
    chunks.push_back(std::make_unique<Chunk>(
        Chunk{PageBuffer(std::max(bytes, chunkBytes))}));
  return *chunks[next++];
}

} // namespace quorv::tav::runtime::impl::fst
