//===- InstanceRegistryTest.cpp - The registry's own invariants -----------===//

#include "runtime/InstanceRegistry.h"
#include "runtime/ModelInstance.h"

#include "gtest/gtest.h"

using namespace quorv::tav::runtime::impl;

namespace {

// Sanitized builds keep the library's assertions on: an instance added to
// the registry twice, which only the library itself could do, stops there.
TEST(InstanceRegistryDeathTest, AddingAnInstanceTwiceBreaksAnInvariant) {
#ifdef NDEBUG
  EXPECT_FALSE(QUORV_TAV_SANITIZED) << "a sanitized build without assertions";
  GTEST_SKIP() << "assertions are off in this build";
#else
  const TavRuntimeModelInfo info = {TAV_RUNTIME_API_VERSION, 8, "m", nullptr};
  alignas(TavState) unsigned char block[sizeof(TavState) + 8] = {};
  auto *state = reinterpret_cast<TavState *>(block);
  EXPECT_DEATH(
      {
        ModelInstance instance(&info, nullptr, state);
        InstanceRegistry::add(instance);
        InstanceRegistry::add(instance);
      },
      "instance registered twice");
#endif
}

} // namespace
