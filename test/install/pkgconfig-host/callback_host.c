/* A C99 host built with pkg-config: the counter of the minimal host, driven
 * through the callback table as compiled models drive the runtime, with one
 * step announced through the exported functions instead, and a line printed
 * through the format operation. Its trace must equal the minimal host's. */
#include <quorv/TavRuntime.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef struct Storage {
  uint64_t time;
  uint8_t clk;
  uint8_t count;
} Storage;

static const TavTraceTap taps[2] = {{offsetof(Storage, clk), 0, 1, 0},
                                    {offsetof(Storage, count), 4, 8, 0}};
static const TavModelTraceInfo traceInfo = {2, taps, "clk\0core/count", 16};
static const TavRuntimeModelInfo modelInfo = {
    TAV_RUNTIME_API_VERSION, sizeof(Storage), "counter", &traceInfo};

static const TavRuntimeAPICallbacks *api;
static uint64_t *words;

static void trace(TavState *state, uint64_t tap, uint64_t value) {
  if (state->traceBufferSize + 2 > traceInfo.traceBufferCapacity) {
    words = api->swapTraceBuffer(state + 1);
    state->traceBufferSize = 0;
  }
  words[state->traceBufferSize++] = tap;
  words[state->traceBufferSize++] = value;
}

int main(int argc, char **argv) {
  TavFormatDescriptor line[4];
  Storage *storage;
  TavState *state;
  uint64_t count;
  int step;

  /* Linked like every other entry point: no dlsym. */
  api = tavRuntimeGetAPICallbacks();

  storage = api->allocInstance(&modelInfo, argc > 1 ? argv[1] : "vcd");
  state = tavRuntimeGetStateFromModelState(&storage->count,
                                           offsetof(Storage, count));
  words = state->traceBuffer;
  api->onInitialized(storage);
  for (step = 0; step < 8; ++step) {
    storage->clk ^= 1;
    trace(state, 0, storage->clk);
    if (storage->clk)
      trace(state, 1, ++storage->count);
    storage->time += 500;
    if (step == 3)
      tavRuntimeOnEval(state);
    else
      api->onEval(storage);
  }

  memset(line, 0, sizeof(line));
  line[0].kind = TavFormatLiteral;
  strcpy(line[0].payload.literal, "count = 0x");
  line[1].kind = TavFormatInteger;
  line[1].payload.integer.bitWidth = 8;
  line[1].payload.integer.minWidth = -1;
  line[1].payload.integer.radix = 16;
  line[1].payload.integer.paddingChar = '0';
  line[1].payload.integer.isUpperCase = 1;
  line[2].kind = TavFormatChar;
  line[3].kind = TavFormatEnd;
  count = storage->count;
  api->format(line, &count, (uint64_t)'\n');

  api->deleteInstance(storage);
  return 0;
}
