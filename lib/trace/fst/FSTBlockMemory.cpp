//===- FSTBlockMemory.cpp - A block's memory from one writer to the next -===//

#include "trace/fst/FSTBlockMemory.h"

#include <cstdlib>
#include <malloc.h>

namespace quorv::tav::runtime::impl {

namespace {
thread_local KeptBlockMemory *keptBlockGlobal = nullptr;
} // namespace

KeptBlockMemory::KeptBlockMemory() : previous(keptBlockGlobal) {
  keptBlockGlobal = this;
}

KeptBlockMemory::~KeptBlockMemory() {
  keptBlockGlobal = previous;
  std::free(memory);
}

void KeptBlockMemory::release(void *memory) {
  KeptBlockMemory *kept = keptBlockGlobal;
  size_t usable = memory ? ::malloc_usable_size(memory) : 0;
  // The block is the largest the closing writer frees.
  if (!kept || usable < MinBlockBytes || usable <= kept->bytes) {
    std::free(memory);
    return;
  }
  std::free(kept->memory);
  kept->memory = memory;
  kept->bytes = usable;
}

void *KeptBlockMemory::takeBack(size_t bytes) {
  KeptBlockMemory *kept = keptBlockGlobal;
  if (!kept || !kept->memory || bytes < MinBlockBytes || bytes > kept->bytes)
    return nullptr;
  void *memory = kept->memory;
  kept->memory = nullptr;
  kept->bytes = 0;
  return memory;
}

} // namespace quorv::tav::runtime::impl
