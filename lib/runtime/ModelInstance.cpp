//===- ModelInstance.cpp - One running copy of a compiled model -----------===//

#include "runtime/ModelInstance.h"
#include "runtime/Checkpoint.h"
#include "runtime/ProcessEnds.h"
#include "runtime/SignalRescue.h"
#include "support/ErrorText.h"
#include "support/Messages.h"
#include "trace/saif/SAIFTraceEncoder.h"
#include "trace/vcd/VCDTraceEncoder.h"
#ifdef QUORV_LIBFST_ENABLED
#include "trace/fst/FSTTraceEncoder.h"
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace quorv::tav::runtime::impl {

// Atomic so that hosts may create instances from several threads at once.
static std::atomic<uint64_t> instanceIDsGlobal{0};

ModelInstance::ModelInstance(const TavRuntimeModelInfo *modelInfo,
                             const char *argString, TavState *state)
    : id(instanceIDsGlobal.fetch_add(1, std::memory_order_relaxed)),
      modelInfo(modelInfo), state(state) {
  parseArgs(argString);
  llvm::StringRef name = shownModelName(modelInfo->modelName);
  if (debug) {
    printDebugLine("Created instance of model \"" + name.str() + "\" with ID " +
                   std::to_string(id));
    printDebugLine("Model \"" + name.str() + "\"" +
                   (modelInfo->traceInfo
                        ? " has trace instrumentation."
                        : " does not have trace instrumentation."));
  }
  // Before the trace's worker starts: the worker's thread keeps the signals
  // off, and the rescue finds every trace it may end.
  if (args.count("traceSignals"))
    SignalRescue::install(debug);
  else
    SignalRescue::watchThisThread();
  setUpTracing();
  setUpCheckpoints();
}

void ModelInstance::setUpTracing() {
  if (!modelInfo->traceInfo) {
    if (traceMode != TraceMode::None)
      printWarning("Tracing has been requested but model \"" +
                   shownModelName(modelInfo->modelName).str() +
                   "\" contains no instrumentation. No trace will be "
                   "produced.\n\t\tMake sure to compile the model with "
                   "tracing enabled and that it contains observed signals.");
    return;
  }
  if (traceMode == TraceMode::None) {
    encoder = std::make_unique<DummyTraceEncoder>(modelInfo, state);
    return;
  }
  // Without the restriction asked for, the trace would be the full one,
  // which a long run may have no room for: better none, said at once.
  if (const OptionFault *fault = traceOptions.firstRestrictingFault()) {
    invalidArgumentsReason =
        fault->text + ": instance " + std::to_string(id) + " of model \"" +
        shownModelName(modelInfo->modelName).str() + "\" is not traced";
    printError(invalidArgumentsReason);
    encoder = std::make_unique<DummyTraceEncoder>(modelInfo, state);
    return;
  }
  if (traceMode == TraceMode::VCD) {
    traceFilePath = getTraceFilePath(".vcd");
    encoder = std::make_unique<VCDTraceEncoder>(modelInfo, state, traceFilePath,
                                                debug);
  } else if (traceMode == TraceMode::SAIF) {
    traceFilePath = getTraceFilePath(".saif");
    encoder = std::make_unique<SAIFTraceEncoder>(modelInfo, state,
                                                 traceFilePath, debug);
  } else {
#ifdef QUORV_LIBFST_ENABLED
    traceFilePath = getTraceFilePath(".fst");
    encoder = std::make_unique<FSTTraceEncoder>(
        modelInfo, state, traceFilePath, debug,
        traceOptions.fstThreads.value_or(
            FSTTraceEncoder::defaultFlushThreads()));
#else
    printError("FST tracing was requested but QUORV was not built with FST "
               "support (QUORV_LIBFST_ENABLED=OFF).");
    encoder = std::make_unique<DummyTraceEncoder>(modelInfo, state);
    return;
#endif
  }
  encoder->setOwnerID(id);
  encoder->setCoverage(traceMode == TraceMode::SAIF ? saifCoverage()
                                                    : traceCoverage());
  warnAboutUnusedScopes();
}

void ModelInstance::warnAboutUnusedScopes() const {
  const std::vector<std::string> &patterns =
      traceOptions.coverage.scopePatterns;
  const TapSelection &selection = encoder->selection();
  std::string ofModel = " selects no traced signal of model \"" +
                        shownModelName(modelInfo->modelName).str() + "\"";
  bool anySelects = false;
  for (size_t index = 0; index < patterns.size(); ++index)
    anySelects = anySelects || selection.patternSelectsAny(index);
  if (patterns.empty() || anySelects) {
    for (size_t index = 0; index < patterns.size(); ++index)
      if (!selection.patternSelectsAny(index))
        printWarning("Pattern " + quoted(patterns[index]) +
                     " of key \"traceScopes\"" + ofModel);
    return;
  }
  printWarning("Key \"traceScopes\"" + ofModel + ": the trace holds no signal");
}

void ModelInstance::setUpCheckpoints() {
  if (!checkpointOptions.every)
    return;
  if (!modelInfo->traceInfo) {
    printWarning("Checkpoints have been requested but model \"" +
                 shownModelName(modelInfo->modelName).str() +
                 "\" contains no instrumentation and keeps no time. "
                 "checkpointEvery is ignored.");
    return;
  }
  std::string pattern;
  if (checkpointOptions.filePattern) {
    pattern = *checkpointOptions.filePattern;
  } else {
    // A '%' of the model's name is its own, not a placeholder.
    for (char c : defaultFilePath(""))
      pattern += c == '%' ? "%%" : std::string(1, c);
    pattern += ".%t.ckpt";
  }
  checkpoints = std::make_unique<CheckpointWriter>(
      *modelInfo, id,
      CheckpointSchedule{*checkpointOptions.every, std::move(pattern),
                         checkpointOptions.keep},
      debug, encoder.get());
}

TraceCoverage ModelInstance::saifCoverage() const {
  TraceCoverage coverage = traceOptions.coverage;
  // Activity counts neither grow with the run nor leave out any of the
  // stretch they cover.
  auto ignored = [](llvm::StringRef key) {
    printWarning("Key " + quoted(key) +
                 " does not apply to SAIF traces, ignoring it");
  };
  if (coverage.sizeLimit)
    ignored("traceLimit");
  if (coverage.keepDuration)
    ignored("traceKeep");
  // Counts over the traced stretch make one file.
  if (coverage.splitSize)
    ignored("traceSplit");
  if (coverage.splitKeep)
    ignored("traceSplitKeep");
  coverage.sizeLimit.reset();
  coverage.keepDuration.reset();
  coverage.splitSize.reset();
  coverage.splitKeep.reset();
  return coverage;
}

TraceCoverage ModelInstance::traceCoverage() const {
  TraceCoverage coverage = traceOptions.coverage;
  // A file that holds the last stretch of the run is as large as that
  // stretch: the size limit does not apply to it.
  if (coverage.keepDuration)
    coverage.sizeLimit.reset();
  return coverage;
}

ModelInstance::~ModelInstance() = default;

void ModelInstance::end() {
  if (debug)
    printDebugLine("Deleting instance of model \"" +
                   shownModelName(modelInfo->modelName).str() + "\" with ID " +
                   std::to_string(id) + " after " + std::to_string(stepCount) +
                   " step(s)");
  // The checkpoint being written is complete before a kept stretch names
  // the one from before it.
  if (checkpoints)
    checkpoints->finish();
  if (encoder)
    encoder->finish(state);
}

void ModelInstance::onInitialized(const TavState *header) {
  checkOwnBlock(header);
  // A second announcement would open the file again, or retry one that
  // could not be opened, over a trace that has begun.
  if (initialized)
    return;
  initialized = true;
  if (encoder) {
    // The thread that steps the trace may meet the signal.
    SignalRescue::watchThisThread();
    encoder->run(state);
    // Once a trace runs, a normal exit completes it. Registered at run
    // time: nothing of the library runs at exit of a process that never
    // traces or prints.
    if (encoder->isTracing())
      ProcessEnds::watchExit();
  }
  if (debug)
    printDebugLine("Instance with ID " + std::to_string(id) + " initialized");
}

uint64_t *ModelInstance::swapTraceBuffer() {
  if (!encoder)
    fatalError("swapTraceBuffer called on model without trace instrumentation");
  if (debug)
    printDebugLine("Consuming trace buffer of size " +
                   std::to_string(state->traceBufferSize) +
                   " for instance ID " + std::to_string(id));
  return encoder->dispatch(state->traceBufferSize);
}

int ModelInstance::saveCheckpoint(const char *path, const void *hostData,
                                  uint64_t hostBytes) {
  if (!path) {
    printError("Checkpoint path is null");
    return -1;
  }
  if (hostBytes > 0 && !hostData)
    fatalError("Host state pointer is null");
  uint64_t time =
      modelInfo->traceInfo ? TraceEncoder::simulationTime(state) : 0;
  if (!writeCheckpointFile(path, CheckpointModel::of(*modelInfo), time,
                           state + 1, hostData, hostBytes))
    return -1;
  if (debug)
    printDebugLine("Saved checkpoint " + quoted(path) + " of instance " +
                   std::to_string(id) + " at " + std::to_string(time) + " fs");
  return 0;
}

int ModelInstance::restoreCheckpoint(const char *path, void *hostData,
                                     uint64_t hostCapacity,
                                     uint64_t *hostBytes) {
  if (!path) {
    printError("Checkpoint path is null");
    return -1;
  }
  if (hostCapacity > 0 && !hostData)
    fatalError("Host state pointer is null");
  // A trace that has begun holds values the restored storage would
  // contradict from the next step on.
  if (initialized && encoder &&
      (encoder->outputStatus().phase == TraceEncoder::OutputStatus::Open ||
       encoder->wasLeftToParent())) {
    printError("Cannot restore checkpoint " + quoted(path) + " into instance " +
               std::to_string(id) + " of model \"" +
               shownModelName(modelInfo->modelName).str() +
               "\": its trace has begun");
    return -1;
  }
  std::optional<uint64_t> time =
      readCheckpointFile(path, CheckpointModel::of(*modelInfo), state + 1,
                         hostData, hostCapacity, hostBytes);
  if (!time)
    return -1;
  if (encoder)
    encoder->startAtStorageTime();
  if (checkpoints)
    checkpoints->restartAt(*time);
  if (debug)
    printDebugLine("Restored checkpoint " + quoted(path) + " into instance " +
                   std::to_string(id) + " (saved at " + std::to_string(*time) +
                   " fs)");
  return 0;
}

/// The system's text of `error`, kept by the instance for the status.
static std::string errorText(int error) {
  return error ? ErrorText(error).c_str() : "unknown error";
}

void ModelInstance::getTraceStatus(TavTraceStatus &status) {
  status.format = traceMode == TraceMode::VCD    ? TavTraceFormatVCD
                  : traceMode == TraceMode::FST  ? TavTraceFormatFST
                  : traceMode == TraceMode::SAIF ? TavTraceFormatSAIF
                                                 : TavTraceFormatNone;
  status.path = nullptr;
  status.reason = nullptr;
  if (traceMode == TraceMode::None) {
    status.state = TavTraceNotRequested;
    return;
  }
  if (!modelInfo->traceInfo) {
    status.state = TavTraceNotInstrumented;
    return;
  }
  if (!invalidArgumentsReason.empty()) {
    status.state = TavTraceInvalidArguments;
    status.reason = invalidArgumentsReason.c_str();
    return;
  }
#ifndef QUORV_LIBFST_ENABLED
  if (traceMode == TraceMode::FST) {
    status.state = TavTraceFormatNotBuilt;
    return;
  }
#endif
  status.path = encoder->tracePath().c_str();
  if (encoder->wasLeftToParent()) {
    status.state = TavTraceLeftToParent;
    return;
  }
  TraceEncoder::OutputStatus output = encoder->outputStatus();
  switch (output.phase) {
  case TraceEncoder::OutputStatus::NotStarted:
    status.state = TavTraceNotYetOpened;
    return;
  case TraceEncoder::OutputStatus::OpenFailed:
    if (openFailureReason.empty())
      openFailureReason = errorText(output.error);
    status.state = TavTraceOpenFailed;
    status.reason = openFailureReason.c_str();
    return;
  case TraceEncoder::OutputStatus::Open:
    if (!output.writeFailed) {
      status.state =
          encoder->wasCompletedAtExit() || encoder->wasCompletedEarly()
              ? TavTraceComplete
          : encoder->isWaitingForWindow() ? TavTraceWaiting
                                          : TavTraceWriting;
      return;
    }
    if (writeFailureReason.empty())
      writeFailureReason = errorText(output.error);
    status.state = TavTraceWriteFailed;
    status.reason = writeFailureReason.c_str();
    return;
  }
}

void ModelInstance::parseArgs(const char *argString) {
  if (!argString)
    return;
  args = parseArgumentString(
      argString, [](llvm::StringRef reason, llvm::StringRef key) {
        std::string text = "Malformed runtime argument: " + reason.str();
        if (!key.empty())
          text += " for key \"" + key.str() + "\"";
        printWarning(text + ", ignoring");
      });
  debug = args.count("debug") != 0;
  if (args.count("vcd"))
    traceMode = TraceMode::VCD;
  if (args.count("fst"))
    traceMode = TraceMode::FST;
  if (args.count("saif"))
    traceMode = TraceMode::SAIF;
  warnMistypedKeys(args, knownArgumentKeys());
  const TavModelTraceInfo *traceInfo = modelInfo->traceInfo;
  traceOptions = readTraceOptions(
      args, traceInfo
                ? TraceRecorder::leastMemory(traceInfo->traceBufferCapacity)
                : 0);
  // Untraced anyway, an instance loses nothing to a restriction ignored;
  // a traced one is not traced at all instead (setUpTracing).
  bool traced = traceInfo && traceMode != TraceMode::None;
  for (const OptionFault &fault : traceOptions.faults)
    if (!traced || !fault.restricts)
      printWarning(fault.text + ", ignoring it");
  checkpointOptions = readCheckpointOptions(args);
  for (const OptionFault &fault : checkpointOptions.faults)
    printWarning(fault.text + ", ignoring it");
  if (!debug)
    return;
  printDebugLine("Argument string for instance ID " + std::to_string(id) +
                 ": " + argString);
  printDebugLine("Parsed argument(s):");
  for (const auto &[key, value] : args)
    printDebugLine("  " + key + (value ? " = \"" + *value + "\"" : ""));
}

/// The working directory, or the empty string when it cannot be determined
/// (the file name then stands on its own, relative to the directory current
/// when the file is opened).
static std::string currentDirectory() {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size())) {
      buffer.resize(std::char_traits<char>::length(buffer.data()));
      return buffer;
    }
    if (errno != ERANGE)
      return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

std::string ModelInstance::getTraceFilePath(llvm::StringRef suffix) const {
  auto traceFile = args.find("traceFile");
  if (traceFile != args.end() && traceFile->second)
    return *traceFile->second;
  return defaultFilePath(suffix);
}

std::string ModelInstance::defaultFilePath(llvm::StringRef suffix) const {
  std::string fileName = modelInfo->modelName ? modelInfo->modelName : "";
  for (char &c : fileName)
    if (c == ' ' || c == '/' || c == '\\')
      c = '_';
  fileName += '_';
  fileName += std::to_string(id);
  fileName += suffix;

  std::string directory = currentDirectory();
  if (directory.empty())
    return fileName;
  if (directory.back() != '/')
    directory += '/';
  return directory + fileName;
}

} // namespace quorv::tav::runtime::impl
