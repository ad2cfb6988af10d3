//===- ModelInstance.h - One running copy of a compiled model --*- C++ -*-===//
//
// Created by allocation, one per state block, and recorded in the header's
// `impl`; every later entry point forwards to it. All calls come from one
// thread, the simulation thread.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_MODELINSTANCE_H
#define QUORV_TAV_RUNTIME_MODELINSTANCE_H

#include "quorv/TavRuntime.h"
#include "runtime/InstanceRegistry.h"
#include "runtime/RuntimeArguments.h"
#include "support/IntrusiveList.h"
#include "trace/TraceEncoder.h"

#include "llvm/ADT/StringRef.h"

#include <cassert>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quorv::tav::runtime::impl {

class ModelInstance {
public:
  ModelInstance(const TavRuntimeModelInfo *modelInfo, const char *argString,
                TavState *state);
  ~ModelInstance();
  ModelInstance(const ModelInstance &) = delete;
  ModelInstance &operator=(const ModelInstance &) = delete;

  /// Calls that take a `header` take the block the entry point was given,
  /// which must be the one the instance was created with (asserted); the
  /// instance works on its own record of it.
  void onInitialized(const TavState *header);
  void onEval(const TavState *header) {
    checkOwnBlock(header);
    ++stepCount;
    if (encoder)
      encoder->step(state);
  }
  uint64_t *swapTraceBuffer();
  /// In a forked child: the trace stays the parent's (see
  /// TraceEncoder::leaveToParent).
  void leaveToParent() {
    if (encoder)
      encoder->leaveToParent();
  }
  void getTraceStatus(TavTraceStatus &status);
  void flushTrace(const TavState *header) {
    checkOwnBlock(header);
    if (encoder)
      encoder->flush(state);
  }

  TavState *getState() const { return state; }

  /// At a normal exit of the process: completes the trace as deletion
  /// would, but leaves the instance in place, so that a later deletion
  /// (from a host's static destructor, say) only frees it.
  void finishTraceAtExit() {
    // The FST writer library itself calls exit() when memory runs out, on
    // the worker that writes to it: that trace cannot be finished there.
    if (encoder && encoder->isTracing() && !encoder->isOnWorkerThread())
      encoder->finish(state);
  }
  /// On the way into a fatal error: writes out what the model handed over.
  void drainTraceBeforeAbort(std::chrono::steady_clock::time_point deadline) {
    if (encoder)
      encoder->drainBeforeAbort(deadline);
  }
  /// Before any trace is drained: lets this one's worker start draining.
  void stopTraceBeforeAbort() {
    if (encoder)
      encoder->stopWorkerBeforeAbort();
  }

private:
  friend class InstanceRegistry;
  void parseArgs(const char *argString);
  void setUpTracing();
  /// The "traceFile" argument when it has a value; otherwise
  /// <working directory>/<model name>_<ID><suffix>.
  std::string getTraceFilePath(llvm::StringRef suffix) const;
  void checkOwnBlock(const TavState *header) const {
    assert(header == state && "an instance is called with another block");
    (void)header;
  }

  uint64_t id;
  const TavRuntimeModelInfo *modelInfo;
  TavState *state;
  ArgumentMap args;
  TraceMode traceMode = TraceMode::None;
  std::unique_ptr<TraceEncoder> encoder;
  bool debug = false;
  uint64_t stepCount = 0;
  bool initialized = false;
  // The trace file's path, empty until trace setup chooses one, and the
  // texts that tavRuntimeGetTraceStatus hands out, each made once.
  std::string traceFilePath;
  std::string openFailureReason;
  std::string writeFailureReason;
  // Its place in the registry, touched only under the registry's lock.
  IntrusiveListLinks<ModelInstance> listLinks;
  friend class IntrusiveList<ModelInstance>;
};

} // namespace quorv::tav::runtime::impl

#endif
