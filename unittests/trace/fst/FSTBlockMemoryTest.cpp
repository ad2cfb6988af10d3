//===- FSTBlockMemoryTest.cpp - A block's memory kept between writers ----===//

#include "trace/fst/FSTBlockMemory.h"

#include "gtest/gtest.h"

#include <cstdlib>

using quorv::tav::runtime::impl::KeptBlockMemory;

namespace {

constexpr size_t Block = size_t(132) << 20;

// While a KeptBlockMemory lives, the largest block freed is kept for the
// next allocation it holds; small allocations and those that do not fit
// are left to the system, and so is everything without one.
TEST(FSTBlockMemory, KeepsTheLargestBlockForTheNextWriter) {
  EXPECT_EQ(KeptBlockMemory::takeBack(Block), nullptr);
  void *block = std::malloc(Block);
  void *smaller = std::malloc(Block / 4);
  void *small = std::malloc(64);
  {
    KeptBlockMemory kept;
    KeptBlockMemory::release(smaller);
    KeptBlockMemory::release(block);
    KeptBlockMemory::release(small);
    EXPECT_EQ(KeptBlockMemory::takeBack(64), nullptr);
    EXPECT_EQ(KeptBlockMemory::takeBack(Block + 4096 * 1024), nullptr);
    EXPECT_EQ(KeptBlockMemory::takeBack(Block), block);
    EXPECT_EQ(KeptBlockMemory::takeBack(Block), nullptr);
    KeptBlockMemory::release(block);
  }
  // The one kept last went with its KeptBlockMemory.
  EXPECT_EQ(KeptBlockMemory::takeBack(Block), nullptr);
}

} // namespace
