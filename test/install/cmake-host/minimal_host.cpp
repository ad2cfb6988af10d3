// A minimal host: a hand-written stand-in for a compiled model, run for
// eight evaluation steps and traced to VCD. Usage: minimal-host [ARGS],
// where ARGS is the runtime argument string (default "vcd").
#include <quorv/TavRuntime.h>

#include <cstddef>
#include <cstdint>

namespace {

// The model's storage. Its first word is the simulation time in fs.
struct Storage {
  uint64_t time;
  uint8_t clk;
  uint8_t count;
};

// What the model compiler emits beside the model's code: two traced
// signals named "clk" and "core/count" (the names start at offsets 0 and 4
// of the names block), trace buffers of 16 words.
const TavTraceTap taps[] = {{offsetof(Storage, clk), 0, 1, 0},
                            {offsetof(Storage, count), 4, 8, 0}};
const TavModelTraceInfo traceInfo = {2, taps, "clk\0core/count", 16};
const TavRuntimeModelInfo modelInfo = {TAV_RUNTIME_API_VERSION, sizeof(Storage),
                                       "counter", &traceInfo};

// Writes one trace record: the tap index and one value word. A record that
// would not fit goes into the next buffer, which the swap hands back.
void trace(TavState *state, uint64_t *&words, uint64_t tap, uint64_t value) {
  if (state->traceBufferSize + 2 > traceInfo.traceBufferCapacity) {
    words = quorv::tav::runtime::getTavRuntimeAPICallbacks()->swapTraceBuffer(
        state + 1);
    state->traceBufferSize = 0;
  }
  words[state->traceBufferSize++] = tap;
  words[state->traceBufferSize++] = value;
}

} // namespace

int main(int argc, char **argv) {
  TavState *state =
      tavRuntimeAllocateInstance(&modelInfo, argc > 1 ? argv[1] : "vcd");
  auto *storage = reinterpret_cast<Storage *>(state + 1);
  uint64_t *words = state->traceBuffer;
  // The storage is zero-filled; a real model would set its reset state here.
  tavRuntimeOnInitialized(state);

  for (int step = 0; step < 8; ++step) {
    // Evaluate: the changes are recorded at the current time...
    storage->clk ^= 1;
    trace(state, words, 0, storage->clk);
    if (storage->clk)
      trace(state, words, 1, ++storage->count);
    // ...then time advances and the runtime is told that a step ended.
    storage->time += 500;
    tavRuntimeOnEval(state);
  }
  tavRuntimeDeleteInstance(state);
  return 0;
}
