/* A host written in C99 against the public header and the shared library,
 * linked with --as-needed: the library is kept because the host calls it,
 * and the callback table comes from its C getter, with no dlsym. */

#include "quorv/TavRuntime.h"

#include <stdio.h>
#include <string.h>

/* Returns from the enclosing function on failure, so it fits only functions that return an
   integer; stderr gets the condition's text. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "check failed: %s\n", #cond);                            \
      return 1;                                                                \
    }                                                                          \
  } while (0)

static const TavTraceTap taps[1] = {{8, 0, 8, 0}};
static const TavModelTraceInfo traceInfo = {1, taps, "sig", 16};
static const TavRuntimeModelInfo model = {TAV_RUNTIME_API_VERSION, 16,
                                          "c_model", &traceInfo};

int main(void) {
  const TavRuntimeAPICallbacks *table = tavRuntimeGetAPICallbacks();
  TavTraceStatus status;
  TavState *state;
  void *storage;
  uint64_t *words;
  uint64_t cycle;

  CHECK(table != NULL && table == tavRuntimeGetAPICallbacks());
  CHECK(tavRuntimeGetAPIVersion() == TAV_RUNTIME_API_VERSION);

  state = tavRuntimeAllocateInstance(&model, "debug");
  CHECK(state->magic == STATE_MAGIC);
  /* The argument string asks for no trace format, yet a model with trace info must still get a
     buffer, since it writes records regardless. */
  CHECK(state->traceBuffer != NULL);
  /* Model storage starts right behind the TavState header. The table's callbacks take this
     pointer, the tavRuntime functions the state. */
  storage = (char *)state + sizeof(TavState);
  CHECK(tavRuntimeGetStateFromModelState(storage, 0) == state);
  tavRuntimeOnInitialized(state);
  tavRuntimeGetTraceStatus(state, &status);
  CHECK(status.format == TavTraceFormatNone);
  CHECK(status.state == TavTraceNotRequested);
  CHECK(status.path == NULL && status.reason == NULL);
  words = state->traceBuffer;
  for (cycle = 1; cycle <= 10; ++cycle) {
    /* The first storage word holds the model's time, so it is set before the evaluation call. */
    memcpy(storage, &cycle, sizeof(cycle));
    /* A record takes two words, so 16 words hold eight: in cycle 9, 16 + 2 exceeds 16 and the
       buffer is swapped. */
    if (state->traceBufferSize + 2 > traceInfo.traceBufferCapacity) {
      words = table->swapTraceBuffer(storage);
      /* The caller resets the fill count itself; otherwise the next record would land past the
         end. */
      state->traceBufferSize = 0;
    }
    /* Tap index first, then the value word. */
    words[state->traceBufferSize++] = 0;
    words[state->traceBufferSize++] = cycle;
    table->onEval(storage);
    tavRuntimeFlushTrace(state);
  }
  table->deleteInstance(storage);
  return 0;
}
