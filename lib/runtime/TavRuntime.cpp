//===- TavRuntime.cpp - Entry points of hosts and compiled models ---------===//
//
// Every entry point is a thin layer: it validates the state block or finds
// its header and forwards to the block's ModelInstance.
//
//===----------------------------------------------------------------------===//

#include "quorv/TavRuntime.h"
#include "runtime/FormatStream.h"
#include "runtime/InstanceRegistry.h"
#include "runtime/ModelInstance.h"
#include "runtime/ProcessEnds.h"
#include "support/ExceptionBarrier.h"
#include "support/Messages.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace quorv::tav::runtime::impl;

namespace {

constexpr size_t HeaderBytes = sizeof(TavState);

// Largest capacity whose data array, with the sentinel word behind it, can
// still be counted in 32 bits.
constexpr uint64_t MaxTraceBufferCapacity = 0xfffffffeULL;

// Everything the library later reads through the description without
// checking again: the time word, the tap array, the names block and every
// tap's value bytes. One pass over the taps.
void checkTraceInfo(const TavRuntimeModelInfo &modelInfo) {
  const TavModelTraceInfo &traceInfo = *modelInfo.traceInfo;
  std::string model =
      "Model \"" + shownModelName(modelInfo.modelName).str() + "\"";
  uint64_t storageBytes = modelInfo.numStateBytes;
  if (storageBytes < sizeof(uint64_t))
    fatalError(model + " has trace instrumentation but its storage of " +
               std::to_string(storageBytes) +
               " byte(s) has no room for the 8-byte simulation time");
  if (traceInfo.numTraceTaps == 0)
    return;
  if (!traceInfo.traceTaps)
    fatalError(model + " has " + std::to_string(traceInfo.numTraceTaps) +
               " trace tap(s) but no tap array");
  if (!traceInfo.traceTapNames)
    fatalError(model + " has " + std::to_string(traceInfo.numTraceTaps) +
               " trace tap(s) but no names block");
  for (uint64_t index = 0; index < traceInfo.numTraceTaps; ++index) {
    const TavTraceTap &tap = traceInfo.traceTaps[index];
    uint64_t valueBytes = (uint64_t(tap.typeBits) + 7) / 8;
    if (tap.stateOffset <= storageBytes &&
        valueBytes <= storageBytes - tap.stateOffset)
      continue;
    fatalError(model + ": the value of trace tap " + std::to_string(index) +
               " (" + std::to_string(valueBytes) + " byte(s) at offset " +
               std::to_string(tap.stateOffset) +
               ") lies outside the storage of " + std::to_string(storageBytes) +
               " byte(s)");
  }
}

TavState *allocateInstance(const TavRuntimeModelInfo *modelInfo,
                           const char *args) {
  ProcessEnds::enterLibrary();
  if (!modelInfo)
    fatalError("Model description is null");
  if (modelInfo->apiVersion != TAV_RUNTIME_API_VERSION)
    fatalError("API version mismatch.\nMake sure to use an TavRuntime release "
               "matching the tavgen version used to build the hardware model.");
  if (modelInfo->traceInfo &&
      modelInfo->traceInfo->traceBufferCapacity > MaxTraceBufferCapacity)
    fatalError("Trace buffer capacity " +
               std::to_string(modelInfo->traceInfo->traceBufferCapacity) +
               " exceeds the largest supported capacity " +
               std::to_string(MaxTraceBufferCapacity));
  if (modelInfo->traceInfo)
    checkTraceInfo(*modelInfo);
  uint64_t numStateBytes = modelInfo->numStateBytes;
  void *block = numStateBytes <= SIZE_MAX - HeaderBytes
                    ? std::calloc(1, numStateBytes + HeaderBytes)
                    : nullptr;
  if (!block)
    fatalAllocationFailure("the state block", numStateBytes);
  auto *state = static_cast<TavState *>(block);
  auto *instance = new ModelInstance(modelInfo, args, state);
  state->impl = instance;
  state->magic = STATE_MAGIC;
  InstanceRegistry::add(*instance);
  return state;
}

// How far before the storage its header's magic word lies.
constexpr size_t MagicBeforeStorage = HeaderBytes - offsetof(TavState, magic);

TavState *headerOfStorage(void *modelState) {
  if (!modelState)
    fatalError("State pointer is null");
  uint32_t magic;
  std::memcpy(&magic, static_cast<char *>(modelState) - MagicBeforeStorage,
              sizeof(magic));
  if (magic != STATE_MAGIC)
    fatalError("Incorrect magic number for state");
  return reinterpret_cast<TavState *>(static_cast<char *>(modelState) -
                                      HeaderBytes);
}

// Hosts are trusted no more than compiled models: one comparison turns a
// foreign pointer into a message instead of corrupted memory.
ModelInstance *instanceOf(TavState *state) {
  if (!state)
    fatalError("State pointer is null");
  if (state->magic != STATE_MAGIC)
    fatalError("Incorrect magic number for state");
  return static_cast<ModelInstance *>(state->impl);
}

// The registry, not the magic word, tells whether the block is live: a
// second delete must not read the freed block, and of two threads deleting
// the same block only one takes it. Clearing the magic still lets other
// calls on a deleted block that has not been reused fail their check.
void deleteInstance(TavState *state) {
  ModelInstance *instance = InstanceRegistry::take(state);
  if (!instance || state->magic != STATE_MAGIC)
    fatalError("Incorrect magic number for state");
  state->magic = 0;
  // Ending the trace can report and fail; the destructor only releases.
  instance->end();
  delete instance;
  std::free(state);
}

void *tavRuntimeIR_allocInstance(const TavRuntimeModelInfo *modelInfo,
                                 const char *args) {
  return reinterpret_cast<char *>(exceptionBarrier(
             [&] { return allocateInstance(modelInfo, args); })) +
         HeaderBytes;
}

void tavRuntimeIR_deleteInstance(void *modelState) {
  if (!modelState)
    fatalError("State pointer is null");
  // Only the address: the block behind it may already be freed.
  exceptionBarrier([&] {
    deleteInstance(reinterpret_cast<TavState *>(
        reinterpret_cast<uintptr_t>(modelState) - HeaderBytes));
  });
}

void tavRuntimeIR_onEval(void *modelState) {
  TavState *state = headerOfStorage(modelState);
  exceptionBarrier(
      [&] { static_cast<ModelInstance *>(state->impl)->onEval(state); });
}

void tavRuntimeIR_onInitialized(void *modelState) {
  TavState *state = headerOfStorage(modelState);
  exceptionBarrier(
      [&] { static_cast<ModelInstance *>(state->impl)->onInitialized(state); });
}

uint64_t *tavRuntimeIR_swapTraceBuffer(void *modelState) {
  TavState *state = headerOfStorage(modelState);
  return exceptionBarrier([&] {
    return static_cast<ModelInstance *>(state->impl)->swapTraceBuffer();
  });
}

} // namespace

namespace quorv::tav::runtime {

static constexpr TavRuntimeAPICallbacks apiCallbacksGlobal = {
    tavRuntimeIR_allocInstance, tavRuntimeIR_deleteInstance,
    tavRuntimeIR_onEval,        tavRuntimeIR_onInitialized,
    tavRuntimeIR_format,        tavRuntimeIR_swapTraceBuffer,
};

const TavRuntimeAPICallbacks *getTavRuntimeAPICallbacks() {
  return &apiCallbacksGlobal;
}

} // namespace quorv::tav::runtime

extern "C" {

uint64_t tavRuntimeGetAPIVersion(void) { return TAV_RUNTIME_API_VERSION; }

TavState *tavRuntimeAllocateInstance(const TavRuntimeModelInfo *modelInfo,
                                     const char *args) {
  return exceptionBarrier([&] { return allocateInstance(modelInfo, args); });
}

void tavRuntimeDeleteInstance(TavState *state) {
  if (!state)
    fatalError("State pointer is null");
  exceptionBarrier([&] { deleteInstance(state); });
}

void tavRuntimeOnEval(TavState *state) {
  ModelInstance *instance = instanceOf(state);
  exceptionBarrier([&] { instance->onEval(state); });
}

void tavRuntimeOnInitialized(TavState *state) {
  ModelInstance *instance = instanceOf(state);
  exceptionBarrier([&] { instance->onInitialized(state); });
}

TavState *tavRuntimeGetStateFromModelState(void *modelState, uint64_t offset) {
  if (!modelState)
    fatalError("State pointer is null");
  return headerOfStorage(static_cast<char *>(modelState) - offset);
}

void tavRuntimeGetTraceStatus(const TavState *state, TavTraceStatus *status) {
  if (!status)
    fatalError("Trace status pointer is null");
  ModelInstance *instance = instanceOf(const_cast<TavState *>(state));
  exceptionBarrier([&] { instance->getTraceStatus(*status); });
}

void tavRuntimeFlushTrace(TavState *state) {
  ModelInstance *instance = instanceOf(state);
  exceptionBarrier([&] { instance->flushTrace(state); });
}

void tavRuntimeSetTraceEnabled(TavState *state, int enabled) {
  ModelInstance *instance = instanceOf(state);
  exceptionBarrier([&] { instance->setTraceEnabled(state, enabled != 0); });
}

int tavRuntimeSaveCheckpoint(const TavState *state, const char *path,
                             const void *hostData, uint64_t hostBytes) {
  ModelInstance *instance = instanceOf(const_cast<TavState *>(state));
  return exceptionBarrier(
      [&] { return instance->saveCheckpoint(path, hostData, hostBytes); });
}

int tavRuntimeRestoreCheckpoint(TavState *state, const char *path,
                                void *hostData, uint64_t hostCapacity,
                                uint64_t *hostBytes) {
  ModelInstance *instance = instanceOf(state);
  return exceptionBarrier([&] {
    return instance->restoreCheckpoint(path, hostData, hostCapacity, hostBytes);
  });
}

void tavRuntimeSplitTrace(TavState *state, const char *path) {
  ModelInstance *instance = instanceOf(state);
  exceptionBarrier([&] { instance->splitTrace(state, path); });
}

void tavRuntimeFlushOutput(void) {
  exceptionBarrier([] { flushPrintedText(); });
}

const TavRuntimeAPICallbacks *tavRuntimeGetAPICallbacks(void) {
  return &quorv::tav::runtime::apiCallbacksGlobal;
}

} // extern "C"
