//===- CounterModel.h - A hand-written stand-in for a compiled model ------===//
//
// What the model compiler would emit for a small design: its description
// record and three functions a host calls. A real model's code is
// generated; this one is written by hand but keeps to the same contract.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_EXAMPLES_COUNTERMODEL_H
#define QUORV_TAV_EXAMPLES_COUNTERMODEL_H

#include "quorv/TavRuntime.h"

#include <cstdint>

namespace counter {

/// The model's storage, the bytes behind the 32-byte state header. The
/// runtime reads the first word as the simulation time in femtoseconds;
/// everything else is the model's own, and the taps say where each traced
/// signal lies.
struct Storage {
  uint64_t time;
  uint64_t clk;     // 1 bit
  uint64_t count;   // 8 bits, counts rising clock edges
  uint64_t wide[2]; // 100 bits, a shift register fed by the counter
  uint64_t carry;   // 1 bit, set while count wraps to 0
  uint64_t phase;   // 2 bits, the counter's top two bits
};

/// The constant description record; it outlives every instance.
extern const TavRuntimeModelInfo modelInfo;

/// Half a clock period: every evaluation step is one clock edge. The trace's
/// time unit is 1 fs, and GTKWave opens a file at 200 pixels a unit, a few
/// femtoseconds across: with an edge every femtosecond its first screen
/// shows the clock running, not a line that never moves.
constexpr uint64_t HalfPeriodFs = 1;

/// Sets the initial state. Called once before the host announces the end of
/// initialisation.
void initialize(Storage &storage);

/// One evaluation step: the next clock edge, with a trace record for every
/// signal that changed. The host calls the runtime's evaluation hook after
/// it.
void eval(Storage &storage);

} // namespace counter

#endif
