//===- Workload.h - The traced model that every benchmark runs -*- C++ -*-===//
//
// 514 traced signals, widths 1, 8, 32, 64 and 100 bits in turn, of which 455
// change in every cycle; a cycle is two evaluation steps, each advancing the
// time, so that it yields two timestamp lines. The signals that change
// rotate from cycle to cycle, and every value changes.
//
// `ModelRun` drives an instance through the callback table exactly as
// generated code does (test/common/ModelDriver.h): plain stores of the
// records into the lent buffer, a swap when the next record would not fit,
// the evaluation hook after every step.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_BENCH_WORKLOAD_H
#define QUORV_TAV_BENCH_WORKLOAD_H

#include "ModelDriver.h"
#include "TraceModelDescription.h"
#include "quorv/TavRuntime.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quorv::bench {

constexpr uint32_t NumSignals = 514;
constexpr uint32_t ChangesPerCycle = 455;
constexpr uint32_t StepsPerCycle = 2;
constexpr uint32_t ChangesInFirstStep = 228;
constexpr uint64_t TimePerStep = 500;
/// Words of one trace buffer: about 65 cycles, 1.3 MB of VCD text.
constexpr uint64_t BufferCapacity = 1 << 16;

inline uint32_t signalBits(uint32_t signal) {
  static constexpr uint32_t widths[] = {1, 8, 32, 64, 100};
  return widths[signal % 5];
}

/// The constant records of the model, once per process.
inline const test::TraceModelDescription &workloadModel() {
  static const test::TraceModelDescription model = [] {
    std::vector<test::TapSpec> taps;
    for (uint32_t i = 0; i < NumSignals; ++i)
      taps.push_back({{"unit" + std::to_string(i / 64) + "/lane" +
                       std::to_string(i % 8) + "/sig" + std::to_string(i)},
                      signalBits(i)});
    return test::TraceModelDescription("top", std::move(taps), BufferCapacity);
  }();
  return model;
}

/// The same model compiled without trace instrumentation.
inline const TavRuntimeModelInfo &untracedModelInfo() {
  static const TavRuntimeModelInfo info = [] {
    TavRuntimeModelInfo copy = workloadModel().info;
    copy.traceInfo = nullptr;
    return copy;
  }();
  return info;
}

/// Calls `onChange(signal)` for every signal that changes in `step` of
/// `cycle`, in the order the model writes them.
template <typename OnChange>
inline void forEachChange(uint64_t cycle, uint32_t step, OnChange &&onChange) {
  uint32_t first = static_cast<uint32_t>(cycle * 59 % NumSignals);
  uint32_t begin = step == 0 ? 0 : ChangesInFirstStep;
  uint32_t end = step == 0 ? ChangesInFirstStep : ChangesPerCycle;
  uint32_t signal = first + begin;
  if (signal >= NumSignals)
    signal -= NumSignals;
  for (uint32_t k = begin; k < end; ++k) {
    onChange(signal);
    if (++signal == NumSignals)
      signal = 0;
  }
}

/// Value word `word` of `signal` in `cycle`: different from the last one.
inline uint64_t signalValue(uint64_t cycle, uint32_t signal, uint32_t word) {
  return (cycle * 0x9e3779b97f4a7c15ULL) ^ (uint64_t(signal) << 32) ^ word;
}

/// Bytes of the FST writer library's block memory that a cycle takes: per
/// change a link word, a time varint (one byte here) and a byte per bit.
inline double fstBlockBytesPerCycle() {
  double bytes = 0;
  for (uint32_t step = 0; step < StepsPerCycle; ++step)
    forEachChange(0, step,
                  [&](uint32_t signal) { bytes += 5 + signalBits(signal); });
  return bytes;
}

/// What generated code knows of every signal as constants.
struct SignalLayout {
  uint64_t stateOffset;
  uint32_t valueWords;
};

inline const std::vector<SignalLayout> &signalLayouts() {
  static const std::vector<SignalLayout> layouts = [] {
    std::vector<SignalLayout> result;
    const test::TraceModelDescription &model = workloadModel();
    for (uint32_t i = 0; i < NumSignals; ++i)
      result.push_back(
          {model.stateOffset(i),
           uint32_t(test::TraceModelDescription::valueWords(model.bits(i)))});
    return result;
  }();
  return layouts;
}

/// The cost of evaluating a model: `work` dependent multiplications.
inline uint64_t evaluationWork(uint64_t seed, uint32_t work) {
  for (uint32_t i = 0; i < work; ++i)
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  return seed;
}

class ModelRun {
public:
  enum class Mode {
    /// The model compiled without instrumentation: no records, no swaps.
    Untraced,
    /// Instrumented, no trace requested: the discarding encoder.
    Discarding,
    /// Instrumented and traced to the VCD file `tracePath`.
    VCD,
    /// Instrumented and traced to the FST file `tracePath`; in a build
    /// without FST output, the error line and the discarding encoder.
    FST,
    /// Instrumented, its switching activity written to the SAIF file
    /// `tracePath`.
    SAIF,
  };

  /// `moreArgs` follow the trace arguments in the argument string; `info`,
  /// if not null, describes the instrumented model otherwise (a larger
  /// storage, say).
  ModelRun(Mode mode, const std::string &tracePath, uint32_t work = 0,
           const std::string &moreArgs = "",
           const TavRuntimeModelInfo *info = nullptr)
      : callbacks(tav::runtime::getTavRuntimeAPICallbacks()),
        model(workloadModel(), (arguments(mode, tracePath) + moreArgs).c_str(),
              mode == Mode::Untraced ? &untracedModelInfo() : info),
        traced(mode != Mode::Untraced), work(work) {
    model.handOff = {timedSwap, this};
    callbacks->onInitialized(model.storage());
  }

  void runCycle() {
    const SignalLayout *layouts = signalLayouts().data();
    unsigned char *storage = model.storage();
    for (uint32_t step = 0; step < StepsPerCycle; ++step) {
      time += TimePerStep;
      model.setTime(time);
      if (work) {
        uint64_t result = evaluationWork(time, work);
        asm volatile("" : : "r"(result));
      }
      forEachChange(cycle, step, [&](uint32_t signal) {
        const SignalLayout &layout = layouts[signal];
        uint64_t *value =
            reinterpret_cast<uint64_t *>(storage + layout.stateOffset);
        for (uint32_t w = 0; w < layout.valueWords; ++w)
          value[w] = signalValue(cycle, signal, w);
        if (traced)
          model.record(signal, value, layout.valueWords);
      });
      callbacks->onEval(storage);
    }
    ++cycle;
  }

  void runCycles(uint64_t count) {
    for (uint64_t i = 0; i < count; ++i)
      runCycle();
  }

  /// The instance's header, for the host's calls.
  TavState *header() { return model.header; }

  /// Wall time spent in swaps so far: waiting for the worker, mostly.
  double swapSeconds() const {
    return std::chrono::duration<double>(swapTime).count();
  }

private:
  static uint64_t *timedSwap(void *context, TavState *header) {
    auto *run = static_cast<ModelRun *>(context);
    auto start = std::chrono::steady_clock::now();
    uint64_t *buffer = test::swapThroughCallbacks(header);
    run->swapTime += std::chrono::steady_clock::now() - start;
    return buffer;
  }

  static std::string arguments(Mode mode, const std::string &tracePath) {
    return mode == Mode::VCD    ? "vcd;traceFile=" + tracePath
           : mode == Mode::FST  ? "fst;traceFile=" + tracePath
           : mode == Mode::SAIF ? "saif;traceFile=" + tracePath
                                : std::string();
  }

  const TavRuntimeAPICallbacks *callbacks;
  test::TracedModel model;
  bool traced;
  uint32_t work;
  uint64_t time = 0;
  uint64_t cycle = 0;
  std::chrono::steady_clock::duration swapTime{};
};

} // namespace quorv::bench

#endif
