//===- AllocationFailureHost.cpp - A traced run whose memory runs out -----===//
//
// tav-allocation-failure-host FORMAT PATH MODE N
//
// Runs one traced instance of the trace-end model with FORMAT ("vcd",
// "fst" or "saif") into PATH: initialisation, steps that swap and print, a
// flush, more steps, deletion. The process's allocation functions are its own:
// from the allocation of the instance to the return of its deletion, the
// allocations of every thread are counted, and with MODE "at" the Nth one
// fails, with MODE "from" the Nth one and every one after it. With MODE
// "count" none fails, and the count is printed on standard output. The
// shared library reaches these functions through its PLT, as it reaches the
// C library's.
//
// Between those calls the host itself allocates nothing, so that every
// failure lands in the runtime. Exit code 0 once the run is over; an alarm
// ends a run that hangs.
//
//===----------------------------------------------------------------------===//

#include "TraceEndsModel.h"

#include "quorv/TavRuntime.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

using namespace quorv::test;

namespace {

// The allocator: pages from one reservation, handed out in order and never
// reused. A run allocates little, and this one cannot be confused by what
// the runtime does with memory it was refused.
constexpr size_t ReservedBytes = size_t(16) << 30;
constexpr size_t Alignment = 16;

std::atomic<char *> nextByteGlobal{nullptr};
char *endGlobal = nullptr;

std::atomic<bool> armedGlobal{false};
std::atomic<uint64_t> allocationsGlobal{0};
bool failFromGlobal = false;
uint64_t failAtGlobal = 0;

char *reservation() {
  char *next = nextByteGlobal.load();
  if (next)
    return next;
  // Before main, from the first allocation of the C library: one thread.
  void *pages = mmap(nullptr, ReservedBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pages == MAP_FAILED)
    abort();
  next = static_cast<char *>(pages);
  endGlobal = next + ReservedBytes;
  nextByteGlobal.store(next);
  return next;
}

/// True when this allocation is one that fails.
bool refused() {
  if (!armedGlobal.load(std::memory_order_relaxed))
    return false;
  uint64_t number = allocationsGlobal.fetch_add(1) + 1;
  return failAtGlobal != 0 &&
         (number == failAtGlobal || (failFromGlobal && number > failAtGlobal));
}

/// `size` bytes at an address that is a multiple of `alignment`, the size
/// stored in the word before.
void *allocate(size_t size, size_t alignment) {
  if (refused()) {
    errno = ENOMEM;
    return nullptr;
  }
  reservation();
  size_t bytes =
      Alignment + alignment + ((size + Alignment - 1) & ~(Alignment - 1));
  char *block = nextByteGlobal.fetch_add(bytes);
  if (block + bytes > endGlobal) {
    errno = ENOMEM;
    return nullptr;
  }
  // At least a word after the block's start, for the size.
  uintptr_t first = reinterpret_cast<uintptr_t>(block) + Alignment;
  char *start = reinterpret_cast<char *>((first + alignment - 1) &
                                         ~uintptr_t(alignment - 1));
  std::memcpy(start - sizeof(size_t), &size, sizeof(size));
  return start;
}

size_t sizeOf(void *memory) {
  size_t size;
  std::memcpy(&size, static_cast<char *>(memory) - sizeof(size_t),
              sizeof(size));
  return size;
}

} // namespace

extern "C" {

void *malloc(size_t size) { return allocate(size, Alignment); }

void free(void *) {}

void *calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  // The pages are fresh: zero already.
  return allocate(count * size, Alignment);
}

void *realloc(void *memory, size_t size) {
  void *moved = allocate(size, Alignment);
  if (moved && memory)
    std::memcpy(moved, memory, std::min(size, sizeOf(memory)));
  return moved;
}

void *memalign(size_t alignment, size_t size) {
  return allocate(size, std::max(alignment, Alignment));
}

void *aligned_alloc(size_t alignment, size_t size) {
  return memalign(alignment, size);
}

int posix_memalign(void **memory, size_t alignment, size_t size) {
  void *block = memalign(alignment, size);
  if (!block)
    return ENOMEM;
  *memory = block;
  return 0;
}

void *valloc(size_t size) { return memalign(4096, size); }
void *pvalloc(size_t size) { return memalign(4096, (size + 4095) & ~4095); }
size_t malloc_usable_size(void *memory) { return memory ? sizeOf(memory) : 0; }

} // extern "C"

namespace {

/// The trace-end stimulus, with the values in arrays of the stack.
void runSteps(TracedModel &traced, uint64_t first, uint64_t count) {
  for (uint64_t step = first; step < first + count; ++step) {
    uint64_t clock = step & 1, counter = step & 0xff;
    traced.record(0, &clock, 1);
    traced.record(1, &counter, 1);
    if (step % 3 == 0) {
      uint64_t wide[2] = {step * 0x9e3779b97f4a7c15ULL, step & 1};
      traced.record(2, wide, 2);
    }
    if (step % 5 == 0) {
      uint64_t word = ~step;
      traced.record(3, &word, 1);
    }
    if (step % 7 == 0)
      traced.record(4, nullptr, 0);
    traced.setTime(10 * (step + 1));
    traced.eval();
  }
}

/// Prints "step N\n" through the print callback of compiled models.
void printStep(uint64_t step) {
  static const char text[] = "step ";
  TavFormatDescriptor stream[4];
  std::memset(stream, 0, sizeof(stream));
  stream[0].kind = TavFormatText;
  stream[0].payload.text.textLength = sizeof(text) - 1;
  stream[1].kind = TavFormatInteger;
  stream[1].payload.integer.bitWidth = 64;
  stream[1].payload.integer.minWidth = 0;
  stream[1].payload.integer.radix = 10;
  stream[1].payload.integer.paddingChar = ' ';
  stream[2].kind = TavFormatChar;
  stream[3].kind = TavFormatEnd;
  quorv::tav::runtime::getTavRuntimeAPICallbacks()->format(stream, text, &step,
                                                           uint64_t('\n'));
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s vcd|fst|saif PATH count|at|from N\n",
                 argv[0]);
    return 2;
  }
  std::string mode = argv[3];
  failFromGlobal = mode == "from";
  failAtGlobal = mode == "count" ? 0 : std::strtoull(argv[4], nullptr, 10);
  std::string args = std::string(argv[1]) + ";traceFile=" + argv[2];
  TraceModelDescription model("ends", traceEndsTaps(), 16);
  alarm(60);

  armedGlobal = true;
  {
    TracedModel traced(model, args.c_str());
    traced.initialized();
    runSteps(traced, 0, 150);
    printStep(150);
    tavRuntimeFlushTrace(traced.header);
    runSteps(traced, 150, 150);
    printStep(300);
    traced.remove();
  }
  armedGlobal = false;

  tavRuntimeFlushOutput();
  if (mode == "count")
    std::printf("%llu\n",
                static_cast<unsigned long long>(allocationsGlobal.load()));
  return 0;
}
