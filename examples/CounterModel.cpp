//===- CounterModel.cpp - A hand-written stand-in for a compiled model ----===//

#include "CounterModel.h"

#include <cstddef>
#include <cstring>

namespace counter {

namespace {

// Tap indices, in the order of the taps array. The trace records name a
// signal by its index.
enum Tap : uint64_t { TapClk, TapCount, TapWide, TapCarry, TapPhase };

// Every name is a path of scopes separated by '/'. The names of tap 0 come
// first, then those of tap 1, and so on; a tap may have several names (the
// carry is also shown as top/status/overflow), and its `nameOffset` points
// at the last of them.
const char tapNames[] = "clk\0"                 // offset 0
                        "top/counter/count\0"   // offset 4
                        "top/counter/wide\0"    // offset 22
                        "top/counter/carry\0"   // offset 39
                        "top/status/overflow\0" // offset 57
                        "top/ctrl/phase";       // offset 77

const TavTraceTap taps[] = {
    {offsetof(Storage, clk), 0, 1, 0},     {offsetof(Storage, count), 4, 8, 0},
    {offsetof(Storage, wide), 22, 100, 0}, {offsetof(Storage, carry), 57, 1, 0},
    {offsetof(Storage, phase), 77, 2, 0},
};

// A small buffer makes the model swap often; real models use thousands of
// words.
const TavModelTraceInfo traceInfo = {sizeof(taps) / sizeof(taps[0]), taps,
                                     tapNames, 256};

TavState *headerOf(Storage &storage) {
  return reinterpret_cast<TavState *>(reinterpret_cast<char *>(&storage) -
                                      sizeof(TavState));
}

/// Appends one trace record: the tap index, then the value's words, least
/// significant first. A record is never split: when it does not fit into
/// what is left of the buffer, the full buffer is handed to the runtime,
/// which returns the one to write next.
void trace(Storage &storage, uint64_t tap, const uint64_t *value,
           uint32_t numWords) {
  TavState *header = headerOf(storage);
  uint32_t recordWords = 1 + numWords;
  if (header->traceBufferSize + recordWords > traceInfo.traceBufferCapacity) {
    // The runtime never reads `traceBuffer` back, so the model keeps its
    // current buffer there.
    header->traceBuffer =
        quorv::tav::runtime::getTavRuntimeAPICallbacks()->swapTraceBuffer(
            &storage);
    header->traceBufferSize = 0;
  }
  uint64_t *out = header->traceBuffer + header->traceBufferSize;
  out[0] = tap;
  std::memcpy(out + 1, value, numWords * sizeof(uint64_t));
  // Counted only once the record is whole: the runtime may read the count
  // at the next swap, step or deletion.
  header->traceBufferSize += recordWords;
}

/// Stores a one-word signal and traces it when its value changed: a trace
/// holds changes, not every value of every step.
void update(Storage &storage, uint64_t tap, uint64_t &field, uint64_t next) {
  if (field == next)
    return;
  field = next;
  trace(storage, tap, &field, 1);
}

} // namespace

const TavRuntimeModelInfo modelInfo = {TAV_RUNTIME_API_VERSION, sizeof(Storage),
                                       "counter", &traceInfo};

void initialize(Storage &storage) {
  // The runtime hands out zero-filled storage; a model sets only what
  // differs. The initial values go to the trace when the host announces the
  // end of initialisation, so nothing is traced here.
  storage.wide[0] = 1;
}

void eval(Storage &storage) {
  uint64_t clk = storage.clk ^ 1;
  update(storage, TapClk, storage.clk, clk);
  if (clk) {
    uint64_t count = (storage.count + 1) & 0xff;
    update(storage, TapCount, storage.count, count);
    update(storage, TapCarry, storage.carry, count == 0);
    update(storage, TapPhase, storage.phase, count >> 6);

    // Shift the 100-bit register left by one, feeding in the counter's
    // lowest bit; bits 100 and up are cleared, as readers ignore them
    // anyway.
    uint64_t wide[2] = {(storage.wide[0] << 1) | (count & 1),
                        ((storage.wide[1] << 1) | (storage.wide[0] >> 63)) &
                            ((uint64_t(1) << 36) - 1)};
    if (std::memcmp(wide, storage.wide, sizeof(wide)) != 0) {
      std::memcpy(storage.wide, wide, sizeof(wide));
      trace(storage, TapWide, storage.wide, 2);
    }
  }
  storage.time += HalfPeriodFs;
}

} // namespace counter
