//===- AllocationCounter.cpp - Count every heap allocation ----------------===//
//
// Replaces the global allocation functions of the benchmark process, so that
// allocations of the shared library and of its worker threads are counted
// too: the trace path must allocate nothing once it has warmed up.
//
//===----------------------------------------------------------------------===//

#include "BenchSupport.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Each operator new defined here bumps one process-wide counter and then takes memory from the C
// heap; the matching operator delete forms return it with free. The counter is never reset and
// frees do not lower it, so a caller reads allocationCount before and after a stretch of work and
// subtracts. Relaxed ordering keeps the sum exact across threads but orders no other memory.
std::atomic<uint64_t> allocationsGlobal{0};

void *allocate(std::size_t size) {
  allocationsGlobal.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void *p = std::malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}

void *allocateAligned(std::size_t size, std::align_val_t align) {
  allocationsGlobal.fetch_add(1, std::memory_order_relaxed);
  std::size_t alignment = static_cast<std::size_t>(align);
  // Rounds up to a multiple of the alignment for aligned_alloc: 100 bytes at alignment 64 become
  // 163 / 64 * 64 = 128. Size 0 stays 0 and is replaced by one alignment unit below.
  std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  if (void *p = std::aligned_alloc(alignment, rounded ? rounded : alignment))
    return p;
  throw std::bad_alloc();
}
} // namespace

uint64_t quorv::bench::allocationCount() {
  return allocationsGlobal.load(std::memory_order_relaxed);
}

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  // Counts here instead of calling allocate, whose bad_alloc would end the process in a noexcept
  // function; failure is returned as null.
  allocationsGlobal.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  allocationsGlobal.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void *operator new(std::size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
void *operator new[](std::size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
