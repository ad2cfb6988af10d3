//===- TraceEndsModel.h - The model of the trace-end runs ------*- C++ -*-===//
//
// One small model and one stimulus, shared by the host program that ends
// its run in different ways and the tests that run the same model in a
// child of their own.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_TRACEENDSMODEL_H
#define QUORV_TAV_TEST_TRACEENDSMODEL_H

#include "ModelDriver.h"
#include "TraceModelDescription.h"

#include <cstdint>

namespace quorv::test {

/// A 1-, 8-, 65-, 64- and 0-bit signal.
inline std::vector<TapSpec> traceEndsTaps() {
  return {{{"clk"}, 1},
          {{"count"}, 8},
          {{"wide"}, 65},
          {{"word"}, 64},
          {{"strobe"}, 0}};
}

/// Steps `first` to `first + count - 1`: every step changes the clock and
/// the counter, the wider signals change every few steps, the 0-bit one now
/// and then; step s ends at time 10 * (s + 1).
inline void runTraceEndsSteps(TracedModel &traced, uint64_t first,
                              uint64_t count) {
  for (uint64_t step = first; step < first + count; ++step) {
    traced.record({0, {step & 1}});
    traced.record({1, {step & 0xff}});
    if (step % 3 == 0)
      traced.record({2, {step * 0x9e3779b97f4a7c15ULL, step & 1}});
    if (step % 5 == 0)
      traced.record({3, {~step}});
    if (step % 7 == 0)
      traced.record({4, {}});
    traced.setTime(10 * (step + 1));
    traced.eval();
  }
}

} // namespace quorv::test

#endif
