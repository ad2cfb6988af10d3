//===- InstanceRegistry.h - Every live instance of the process -*- C++ -*-===//
//
// Allocation adds an instance once its header is complete; deletion takes it
// out before anything is torn down. The list runs through the instances
// themselves, so that adding and removing never allocate, and the registry is
// a constant-initialised global: nothing runs before main or after exit.
//
// Deletion finds a block by comparing header addresses only, so a second
// delete of the same block is recognised without reading freed memory.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_INSTANCEREGISTRY_H
#define QUORV_TAV_RUNTIME_INSTANCEREGISTRY_H

#include "quorv/TavRuntime.h"

#include "llvm/ADT/STLFunctionalExtras.h"

namespace quorv::tav::runtime::impl {

class ModelInstance;

class InstanceRegistry {
public:
  /// Records a live instance whose header is `instance.getState()`.
  static void add(ModelInstance &instance);
  /// Takes out the live instance whose header is `state` and returns it, or
  /// returns null when no live instance has that header (never allocated
  /// here, or already deleted). Reads nothing at `state`.
  static ModelInstance *take(const TavState *state);
  /// The live instance whose header is `state`, or null. Reads nothing at
  /// `state`; the answer may be stale by the time the caller uses it unless
  /// the caller is the instance's simulation thread.
  static ModelInstance *find(const TavState *state);
  /// Calls `visit` for every live instance, oldest first, with the registry
  /// locked: `visit` must neither allocate nor delete an instance.
  static void forEach(llvm::function_ref<void(ModelInstance &)> visit);
  /// As forEach, but returns false without visiting anything when the lock
  /// is held elsewhere, e.g. by the current thread on the way into a fatal
  /// error.
  static bool tryForEach(llvm::function_ref<void(ModelInstance &)> visit);
  /// Makes every instance alive in a forked child leave its trace to the
  /// parent (ModelInstance::leaveToParent), and hands the child the print
  /// lock unheld. Registered once, at run time, by the first allocation;
  /// later calls do nothing.
  static void watchForks();

private:
  static void lockBeforeFork();
  static void unlockInParent();
  static void leaveTracesInChild();
  static ModelInstance *findLocked(const TavState *state);
  static void visitAllLocked(llvm::function_ref<void(ModelInstance &)> visit);
};

} // namespace quorv::tav::runtime::impl

#endif
