//===- FSTBlockMemory.h - A block's memory from one writer to the next ---===//
//
// The FST writer library allocates the memory of its block (some 132 MiB)
// when a writer is made and frees it when the writer closes; the pages come
// in as the block fills. A trace in pieces closes a writer and makes the
// next one at every cut: while a `KeptBlockMemory` lives on a thread, the
// block the closing writer frees there is kept, pages and all, and the next
// writer's allocation of a block takes it back instead of faulting in as
// many new pages.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_FSTBLOCKMEMORY_H
#define QUORV_TAV_RUNTIME_FSTBLOCKMEMORY_H

#include <cstddef>

namespace quorv::tav::runtime::impl {

class KeptBlockMemory {
public:
  /// Allocations of this many bytes or more are blocks.
  static constexpr size_t MinBlockBytes = size_t(1) << 20;

  KeptBlockMemory();
  /// Frees a block that no allocation took back.
  ~KeptBlockMemory();
  KeptBlockMemory(const KeptBlockMemory &) = delete;
  KeptBlockMemory &operator=(const KeptBlockMemory &) = delete;

  /// The library's free, on any thread: keeps the largest block freed
  /// where a KeptBlockMemory lives, frees anything else. Allocates nothing.
  static void release(void *memory);
  /// The library's allocation of `bytes`: the kept block when it is one
  /// and holds them; null otherwise.
  static void *takeBack(size_t bytes);

private:
  KeptBlockMemory *previous;
  void *memory = nullptr;
  size_t bytes = 0;
};

} // namespace quorv::tav::runtime::impl

#endif
