//===- InstanceRegistry.h - Every live instance of the process -*- C++ -*-===//
//
// Allocation adds an instance once its header is complete; deletion takes it
// out before anything is torn down. Instances are found by their header's
// address alone, in a hash set, so a second delete of the same block is
// recognised without reading freed memory, and deletion costs the same in
// whatever order a host deletes.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_INSTANCEREGISTRY_H
#define QUORV_TAV_RUNTIME_INSTANCEREGISTRY_H

#include "quorv/TavRuntime.h"

namespace quorv::tav::runtime::impl {

class ModelInstance;

class InstanceRegistry {
public:
  /// Records a live instance whose header is `instance.getState()`.
  static void add(ModelInstance &instance);
  /// Takes out the live instance whose header is `state` and returns it, or
  /// returns null when no live instance has that header (never allocated
  /// here, or already deleted): one locked step, so of two threads deleting
  /// the same block only one gets it. Reads nothing at `state`.
  static ModelInstance *take(const TavState *state);

  /// The registry's lock, held across fork(). Fork handlers only.
  static void lock();
  static void unlock();
};

} // namespace quorv::tav::runtime::impl

#endif
