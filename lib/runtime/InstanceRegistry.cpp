//===- InstanceRegistry.cpp - Every live instance of the process ----------===//

#include "runtime/InstanceRegistry.h"
#include "runtime/ModelInstance.h"

#include "llvm/ADT/DenseMap.h"

#include <cassert>
#include <mutex>

namespace quorv::tav::runtime::impl {

using InstanceMap = llvm::DenseMap<const TavState *, ModelInstance *>;

// Constant-initialised; the map is made at the first allocation and never
// destroyed, so nothing of it runs before main or after exit.
static std::mutex registryMutexGlobal;
// Guarded by registryMutexGlobal.
static InstanceMap *instancesGlobal = nullptr;

void InstanceRegistry::add(ModelInstance &instance) {
  std::lock_guard<std::mutex> lock(registryMutexGlobal);
  if (!instancesGlobal)
    instancesGlobal = new InstanceMap();
  bool added =
      instancesGlobal->try_emplace(instance.getState(), &instance).second;
  assert(added && "instance registered twice");
  (void)added;
}

ModelInstance *InstanceRegistry::take(const TavState *state) {
  std::lock_guard<std::mutex> lock(registryMutexGlobal);
  if (!instancesGlobal)
    return nullptr;
  auto found = instancesGlobal->find(state);
  if (found == instancesGlobal->end())
    return nullptr;
  ModelInstance *instance = found->second;
  instancesGlobal->erase(found);
  return instance;
}

void InstanceRegistry::lock() { registryMutexGlobal.lock(); }
void InstanceRegistry::unlock() { registryMutexGlobal.unlock(); }

} // namespace quorv::tav::runtime::impl
