//===- ModelInstance.h - One running copy of a compiled model --*- C++ -*-===//
//
// Created by allocation, one per state block, and recorded in the header's
// `impl`; every later entry point forwards to it. All calls come from one
// thread, the simulation thread.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_MODELINSTANCE_H
#define QUORV_TAV_RUNTIME_MODELINSTANCE_H

#include "InstanceRegistry.h"
#include "RuntimeArguments.h"
#include "TraceEncoder.h"
#include "quorv/TavRuntime.h"

#include "llvm/ADT/StringRef.h"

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

  void onInitialized(TavState *state);
  void onEval(TavState * /*state*/) {
    ++stepCount;
    if (encoder)
      encoder->step(state);
  }
  uint64_t *swapTraceBuffer();

  void parseArgs(const char *argString);
  /// The "traceFile" argument when it has a value; otherwise
  /// <working directory>/<model name>_<ID><suffix>.
  std::string getTraceFilePath(llvm::StringRef suffix) const;

  uint64_t getID() const { return id; }
  TavState *getState() const { return state; }

private:
  friend class InstanceRegistry;
  void setUpTracing();

  uint64_t id;
  const TavRuntimeModelInfo *modelInfo;
  TavState *state;
  ArgumentMap args;
  TraceMode traceMode = TraceMode::None;
  std::unique_ptr<TraceEncoder> encoder;
  bool debug = false;
  uint64_t stepCount = 0;
  InstanceRegistryLinks registryLinks;
};

} // namespace quorv::tav::runtime::impl

#endif
