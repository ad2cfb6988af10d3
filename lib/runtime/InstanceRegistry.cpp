//===- InstanceRegistry.cpp - Every live instance of the process ----------===//

#include "runtime/InstanceRegistry.h"
#include "runtime/FormatStream.h"
#include "runtime/ModelInstance.h"
#include "support/Messages.h"
#ifdef QUORV_LIBFST_ENABLED
#include "trace/fst/FSTWriterFiles.h"
#endif

#include <cassert>
#include <mutex>
#include <pthread.h>

namespace quorv::tav::runtime::impl {

// std::mutex has a constexpr constructor and the list is two plain words:
// both are initialised before any code runs.
static std::mutex registryMutexGlobal;
// Guarded by registryMutexGlobal.
static IntrusiveList<ModelInstance> instancesGlobal;

// Deletion is not on the hot path, and hosts delete mostly their newest
// instances first, so the walk starts there.
ModelInstance *InstanceRegistry::findLocked(const TavState *state) {
  for (ModelInstance *instance = instancesGlobal.newest(); instance;
       instance = instancesGlobal.older(*instance))
    if (instance->getState() == state)
      return instance;
  return nullptr;
}

void InstanceRegistry::add(ModelInstance &instance) {
  std::lock_guard<std::mutex> lock(registryMutexGlobal);
  assert(!instancesGlobal.contains(instance) && "instance registered twice");
  instancesGlobal.pushBack(instance);
}

ModelInstance *InstanceRegistry::take(const TavState *state) {
  std::lock_guard<std::mutex> lock(registryMutexGlobal);
  ModelInstance *instance = findLocked(state);
  if (!instance)
    return nullptr;
  instancesGlobal.remove(*instance);
  return instance;
}

ModelInstance *InstanceRegistry::find(const TavState *state) {
  std::lock_guard<std::mutex> lock(registryMutexGlobal);
  return findLocked(state);
}

void InstanceRegistry::visitAllLocked(
    llvm::function_ref<void(ModelInstance &)> visit) {
  for (ModelInstance *instance = instancesGlobal.oldest(); instance;
       instance = instancesGlobal.newer(*instance))
    visit(*instance);
}

void InstanceRegistry::forEach(
    llvm::function_ref<void(ModelInstance &)> visit) {
  std::lock_guard<std::mutex> lock(registryMutexGlobal);
  visitAllLocked(visit);
}

bool InstanceRegistry::tryForEach(
    llvm::function_ref<void(ModelInstance &)> visit) {
  std::unique_lock<std::mutex> lock(registryMutexGlobal, std::try_to_lock);
  if (!lock.owns_lock())
    return false;
  visitAllLocked(visit);
  return true;
}

// Holding the locks across fork() hands the child a list that no other
// thread was changing, and the print, trace-file and FST writer file locks
// held by no thread it lacks: the child takes the last one to delete an
// inherited FST trace or to start one of its own. In the
// child only the forking thread exists, so the visit may not take any other
// lock.
void InstanceRegistry::lockBeforeFork() {
  registryMutexGlobal.lock();
  TraceEncoder::lockTraceFiles();
#ifdef QUORV_LIBFST_ENABLED
  FSTWriterFiles::lockAll();
#endif
  lockPrinting();
}
void InstanceRegistry::unlockInParent() {
  unlockPrinting();
#ifdef QUORV_LIBFST_ENABLED
  FSTWriterFiles::unlockAll();
#endif
  TraceEncoder::unlockTraceFiles();
  registryMutexGlobal.unlock();
}
void InstanceRegistry::leaveTracesInChild() {
  unlockPrinting();
#ifdef QUORV_LIBFST_ENABLED
  FSTWriterFiles::unlockAll();
#endif
  TraceEncoder::unlockTraceFiles();
  visitAllLocked([](ModelInstance &instance) { instance.leaveToParent(); });
  registryMutexGlobal.unlock();
}

static std::once_flag forkHandlersOnceGlobal;

void InstanceRegistry::watchForks() {
  std::call_once(forkHandlersOnceGlobal, [] {
    if (pthread_atfork(lockBeforeFork, unlockInParent, leaveTracesInChild) != 0)
      printWarning("Unable to register the fork handlers: a child process "
                   "that forks while tracing may block at its next swap.");
  });
}

} // namespace quorv::tav::runtime::impl
