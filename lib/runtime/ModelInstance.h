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
#include "runtime/CheckpointWriter.h"
#include "runtime/RuntimeArguments.h"
#include "runtime/TraceOptions.h"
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
  /// Only releases: `end` must have run.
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
    if (checkpoints)
      checkpoints->step(state);
  }
  uint64_t *swapTraceBuffer();
  /// At deletion, before the instance is destroyed: prints the deletion
  /// line and ends the trace, which may report and may fail fatally.
  void end();
  void getTraceStatus(TavTraceStatus &status);
  void flushTrace(const TavState *header) {
    checkOwnBlock(header);
    if (encoder)
      encoder->flush(state);
  }
  void setTraceEnabled(const TavState *header, bool enabled) {
    checkOwnBlock(header);
    if (encoder)
      encoder->setEnabled(enabled);
  }
  void splitTrace(const TavState *header, const char *path) {
    checkOwnBlock(header);
    // Activity counts over the traced stretch make one file.
    if (encoder && traceMode != TraceMode::SAIF)
      encoder->split(path ? std::optional<std::string>(path) : std::nullopt);
  }

  TavState *getState() const { return state; }

  /// The two checkpoint calls of the host: 0, or -1 after one error line.
  int saveCheckpoint(const char *path, const void *hostData,
                     uint64_t hostBytes);
  int restoreCheckpoint(const char *path, void *hostData, uint64_t hostCapacity,
                        uint64_t *hostBytes);

private:
  void parseArgs(const char *argString);
  void setUpTracing();
  /// At allocation: the scope patterns that select no name of the model.
  void warnAboutUnusedScopes() const;
  void setUpCheckpoints();
  /// What of the run the trace covers, as the arguments chose it.
  TraceCoverage traceCoverage() const;
  /// The coverage of a SAIF trace: warns of the keys that do not apply to
  /// one, and leaves them out.
  TraceCoverage saifCoverage() const;
  /// The "traceFile" argument when it has a value; otherwise
  /// `defaultFilePath(suffix)`.
  std::string getTraceFilePath(llvm::StringRef suffix) const;
  /// <working directory>/<model name>_<ID><suffix>, the model name's spaces
  /// and slashes made underscores.
  std::string defaultFilePath(llvm::StringRef suffix) const;
  void checkOwnBlock(const TavState *header) const {
    assert(header == state && "an instance is called with another block");
    (void)header;
  }

  uint64_t id;
  const TavRuntimeModelInfo *modelInfo;
  TavState *state;
  ArgumentMap args;
  TraceMode traceMode = TraceMode::None;
  TraceOptions traceOptions;
  std::unique_ptr<TraceEncoder> encoder;
  CheckpointOptions checkpointOptions;
  // Listens to the encoder, so it goes first.
  std::unique_ptr<CheckpointWriter> checkpoints;
  bool debug = false;
  uint64_t stepCount = 0;
  bool initialized = false;
  // The trace file's path, empty until trace setup chooses one, and the
  // texts that tavRuntimeGetTraceStatus hands out, each made once.
  std::string traceFilePath;
  std::string openFailureReason;
  std::string writeFailureReason;
  /// Set when an invalid value of a key that restricts the trace left the
  /// instance untraced: the error line that said so.
  std::string invalidArgumentsReason;
};

} // namespace quorv::tav::runtime::impl

#endif
