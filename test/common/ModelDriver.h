//===- ModelDriver.h - Records written as generated code does ---*- C++ -*-===//
//
// `ModelDriver` behaves as an instrumented compiled model does: it keeps the
// time in the first storage word, writes a record for every changed signal
// into the lent buffer with plain stores, and hands the buffer over when a
// record would not fit. `TracedModel` is that driver on an instance of the
// library, with the host's calls around it. Stimuli (which signals change
// when) are separate and drive either one.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_MODELDRIVER_H
#define QUORV_TAV_TEST_MODELDRIVER_H

#include "TraceModelDescription.h"
#include "quorv/TavRuntime.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quorv::test {

/// One value of one tap: the words of its record, least significant first.
struct Change {
  size_t tap;
  std::vector<uint64_t> words;
};

/// The swap of generated code: through the callback table, by storage.
inline uint64_t *swapThroughCallbacks(TavState *header) {
  return tav::runtime::getTavRuntimeAPICallbacks()->swapTraceBuffer(header + 1);
}

/// How a full buffer leaves the model: a function that hands over the buffer
/// of `header` and returns the next one, with its context.
struct BufferHandOff {
  uint64_t *(*swap)(void *context, TavState *header);
  void *context;
};

inline BufferHandOff throughCallbacks() {
  return {[](void *, TavState *header) { return swapThroughCallbacks(header); },
          nullptr};
}

class ModelDriver {
public:
  ModelDriver(const TraceModelDescription &model, TavState *header,
              BufferHandOff handOff = throughCallbacks())
      : model(model), header(header), buffer(header->traceBuffer),
        capacity(model.info.traceInfo
                     ? model.info.traceInfo->traceBufferCapacity
                     : 0),
        handOff(handOff) {}
  ModelDriver(const ModelDriver &) = delete;
  ModelDriver &operator=(const ModelDriver &) = delete;

  unsigned char *storage() {
    return reinterpret_cast<unsigned char *>(header + 1);
  }
  void setTime(uint64_t time) { std::memcpy(storage(), &time, 8); }
  void setValue(const Change &change) {
    std::copy(change.words.begin(), change.words.end(),
              reinterpret_cast<uint64_t *>(storage() +
                                           model.stateOffset(change.tap)));
  }

  /// Writes the record of tap `tap` with `numWords` value words, swapping
  /// first when it would not fit. The tap and the words need not be valid:
  /// a broken model is driven the same way.
  void record(uint64_t tap, const uint64_t *words, uint64_t numWords) {
    if (header->traceBufferSize + 1 + numWords > capacity)
      swap();
    uint64_t *out = buffer + header->traceBufferSize;
    out[0] = tap;
    for (uint64_t w = 0; w < numWords; ++w)
      out[1 + w] = words[w];
    header->traceBufferSize += static_cast<uint32_t>(1 + numWords);
  }
  void record(const Change &change) {
    record(change.tap, change.words.data(), change.words.size());
  }
  /// Hands the buffer over now, whatever it holds.
  void swap() {
    buffer = handOff.swap(handOff.context, header);
    header->traceBufferSize = 0;
    ++swaps;
  }

  const TraceModelDescription &model;
  TavState *header;
  uint64_t *buffer;
  uint64_t capacity;
  BufferHandOff handOff;
  unsigned swaps = 0;
};

/// The driver on an instance of the library, allocated with `args` (and
/// `info`, when the model is to be seen otherwise than `model` describes
/// it) and deleted with the object unless `remove` came first.
class TracedModel : public ModelDriver {
public:
  TracedModel(const TraceModelDescription &model, const char *args,
              const TavRuntimeModelInfo *info = nullptr)
      : ModelDriver(model, tavRuntimeAllocateInstance(info ? info : &model.info,
                                                      args)) {}
  ~TracedModel() {
    if (header)
      tavRuntimeDeleteInstance(header);
  }

  void initialized() { tavRuntimeOnInitialized(header); }
  void eval() { tavRuntimeOnEval(header); }
  /// Deletes the instance, which closes its trace file.
  void remove() {
    tavRuntimeDeleteInstance(header);
    header = nullptr;
  }
};

/// A broken model's run, traced with `args`: `steps` steps of 10 fs, each
/// writing the record of tap 0 (the step's parity) and then one of tap 7,
/// which the model, of fewer taps, does not have. Returns 0.
inline int runBrokenModel(const TraceModelDescription &model,
                          const std::string &args, uint64_t steps) {
  TracedModel traced(model, args.c_str());
  traced.initialized();
  for (uint64_t step = 0; step < steps; ++step) {
    traced.record({0, {step & 1}});
    traced.record({7, {0}});
    traced.setTime(10 * (step + 1));
    traced.eval();
  }
  traced.remove();
  return 0;
}

} // namespace quorv::test

#endif
