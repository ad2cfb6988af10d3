//===- InstanceRegistry.cpp - Every live instance of the process ----------===//

#include "runtime/InstanceRegistry.h"
#include "runtime/ModelInstance.h"

#include "llvm/ADT/DenseMap.h"

#include "support/ThreadSafety.h"

#include <cassert>

namespace quorv::tav::runtime::impl {

using InstanceMap = llvm::DenseMap<const TavState *, ModelInstance *>;

// Constant-initialised; the map is made at the first allocation and never
// destroyed, so nothing of it runs before main or after exit.
static Mutex registryMutexGlobal;
static InstanceMap *instancesGlobal GUARDED_BY(registryMutexGlobal) = nullptr;

void InstanceRegistry::add(ModelInstance &instance) {
  MutexLock lock(registryMutexGlobal);
  if (!instancesGlobal)
    instancesGlobal = new InstanceMap();
  bool added =
      instancesGlobal->try_emplace(instance.getState(), &instance).second;
  assert(added && "instance registered twice");
  (void)added;
}

ModelInstance *InstanceRegistry::take(const TavState *state) {
  MutexLock lock(registryMutexGlobal);
  if (!instancesGlobal)
    return nullptr;
  auto found = instancesGlobal->find(state);
  if (found == instancesGlobal->end())
    return nullptr;
  ModelInstance *instance = found->second;
  instancesGlobal->erase(found);
  return instance;
}

// Held from fork()'s prepare handler to its parent or child handler, a span
// the analysis cannot follow.
void InstanceRegistry::lock() NO_THREAD_SAFETY_ANALYSIS {
  registryMutexGlobal.lock();
}
void InstanceRegistry::unlock() NO_THREAD_SAFETY_ANALYSIS {
  registryMutexGlobal.unlock();
}

} // namespace quorv::tav::runtime::impl
