//===- InstanceE2ETest.cpp - Instances driven through the shared library --===//
//
// Each scenario runs in a fresh child process, as a host would run it, so
// that instance IDs start at 0 and both standard streams are seen whole.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "ScratchDirectory.h"
#include "quorv/TavRuntime.h"

#include "gtest/gtest.h"

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

using quorv::test::ChildResult;
using quorv::test::runInChild;
using quorv::test::ScratchDirectory;
namespace fs = std::filesystem;

namespace {

const TavRuntimeAPICallbacks &callbacks() {
  return *quorv::tav::runtime::getTavRuntimeAPICallbacks();
}

TavRuntimeModelInfo plainModel(const char *name, uint64_t stateBytes = 16) {
  return TavRuntimeModelInfo{1, stateBytes, name, nullptr};
}

// An instrumented model with one 8-bit tap behind the time word.
const TavTraceTap byteTap{8, 0, 8, 0};
const TavModelTraceInfo smallTrace{1, &byteTap, "sig", 16};
TavRuntimeModelInfo tracedModel(const char *name) {
  return TavRuntimeModelInfo{1, 16, name, &smallTrace};
}

void expectAbort(const ChildResult &result, const std::string &message) {
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_EQ(result.err, "[TavRuntime] Internal Error: " + message + "\n");
}

TEST(InstanceLifecycle, DebugLinesInOrder) {
  ChildResult result = runInChild([] {
    TavRuntimeModelInfo top = plainModel("top");
    TavState *state = tavRuntimeAllocateInstance(&top, "debug");
    tavRuntimeOnEval(state); // counted although before initialisation
    tavRuntimeOnInitialized(state);
    tavRuntimeOnEval(state);
    tavRuntimeOnEval(state);
    tavRuntimeDeleteInstance(state);

    TavRuntimeModelInfo unnamed = plainModel(nullptr);
    tavRuntimeDeleteInstance(tavRuntimeAllocateInstance(&unnamed, "debug"));
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "[TavRuntime] Argument string for instance ID 0: debug\n"
            "[TavRuntime] Parsed argument(s):\n"
            "[TavRuntime]   debug\n"
            "[TavRuntime] Created instance of model \"top\" with ID 0\n"
            "[TavRuntime] Model \"top\" does not have trace instrumentation.\n"
            "[TavRuntime] Instance with ID 0 initialized\n"
            "[TavRuntime] Deleting instance of model \"top\" with ID 0 after "
            "3 step(s)\n"
            "[TavRuntime] Argument string for instance ID 1: debug\n"
            "[TavRuntime] Parsed argument(s):\n"
            "[TavRuntime]   debug\n"
            "[TavRuntime] Created instance of model \"<NULL>\" with ID 1\n"
            "[TavRuntime] Model \"<NULL>\" does not have trace "
            "instrumentation.\n"
            "[TavRuntime] Deleting instance of model \"<NULL>\" with ID 1 "
            "after 0 step(s)\n");
}

TEST(InstanceLifecycle, SilentWithoutDebug) {
  ChildResult result = runInChild([] {
    TavRuntimeModelInfo top = plainModel("top");
    for (const char *args : {static_cast<const char *>(nullptr), "", "x=1"}) {
      TavState *state = tavRuntimeAllocateInstance(&top, args);
      tavRuntimeOnInitialized(state);
      tavRuntimeOnEval(state);
      tavRuntimeDeleteInstance(state);
    }
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

TEST(InstanceLifecycle, ArgumentListingAndWarnings) {
  ChildResult result = runInChild([] {
    TavRuntimeModelInfo top = plainModel("top");
    tavRuntimeDeleteInstance(tavRuntimeAllocateInstance(
        &top, "b;debug=0;a=\"x;y\";B;k=\"a\\q\";=v;ab\"c;z= 1 "));
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err,
            "[TavRuntime] WARNING: Malformed runtime argument: Invalid escape "
            "sequence in quoted value for key \"k\", ignoring\n"
            "[TavRuntime] WARNING: Malformed runtime argument: Invalid key, "
            "ignoring\n"
            "[TavRuntime] WARNING: Malformed runtime argument: Invalid key for "
            "key \"ab\", ignoring\n");
  EXPECT_EQ(result.out,
            "[TavRuntime] Argument string for instance ID 0: "
            "b;debug=0;a=\"x;y\";B;k=\"a\\q\";=v;ab\"c;z= 1 \n"
            "[TavRuntime] Parsed argument(s):\n"
            "[TavRuntime]   B\n"
            "[TavRuntime]   a = \"x;y\"\n"
            "[TavRuntime]   b\n"
            "[TavRuntime]   debug = \"0\"\n"
            "[TavRuntime]   z = \" 1 \"\n"
            "[TavRuntime] Created instance of model \"top\" with ID 0\n"
            "[TavRuntime] Model \"top\" does not have trace instrumentation.\n"
            "[TavRuntime] Deleting instance of model \"top\" with ID 0 after "
            "0 step(s)\n");
}

TEST(StateBlock, LayoutAndHeaderLookup) {
  ChildResult result = runInChild([] {
    TavRuntimeModelInfo model = plainModel("m", 40);
    TavState *state = tavRuntimeAllocateInstance(&model, nullptr);
    auto *bytes = reinterpret_cast<unsigned char *>(state);
    bool zero = state->reserved == 0 && state->traceBuffer == nullptr &&
                state->traceBufferSize == 0;
    for (int i = 32; i < 32 + 40; ++i)
      zero = zero && bytes[i] == 0;
    if (!zero || state->magic != 0xac1bb1ca || state->impl == nullptr ||
        reinterpret_cast<uintptr_t>(state) % 16 != 0)
      std::exit(10);
    if (tavRuntimeGetStateFromModelState(bytes + 32, 0) != state ||
        tavRuntimeGetStateFromModelState(bytes + 32 + 100, 100) != state)
      std::exit(11);
    tavRuntimeDeleteInstance(state);

    // An empty storage and the model callbacks mixed with the exported
    // functions on one instance.
    TavRuntimeModelInfo empty = plainModel("e", 0);
    void *storage = callbacks().allocInstance(&empty, nullptr);
    TavState *header = tavRuntimeGetStateFromModelState(storage, 0);
    if (reinterpret_cast<char *>(header) + 32 != storage)
      std::exit(12);
    tavRuntimeOnInitialized(header);
    callbacks().onEval(storage);
    tavRuntimeDeleteInstance(header);
    if (tavRuntimeGetAPIVersion() != 1)
      std::exit(13);
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
}

TEST(StateBlock, CallbackTableRunsAnInstance) {
  ChildResult result = runInChild([] {
    const TavRuntimeAPICallbacks *table =
        quorv::tav::runtime::getTavRuntimeAPICallbacks();
    if (table != quorv::tav::runtime::getTavRuntimeAPICallbacks())
      std::exit(10);
    TavRuntimeModelInfo top = plainModel("top");
    void *storage = table->allocInstance(&top, "debug");
    table->onInitialized(storage);
    table->onEval(storage);
    TavFormatDescriptor end{};
    table->format(&end);
    table->deleteInstance(storage);
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            "[TavRuntime] Argument string for instance ID 0: debug\n"
            "[TavRuntime] Parsed argument(s):\n"
            "[TavRuntime]   debug\n"
            "[TavRuntime] Created instance of model \"top\" with ID 0\n"
            "[TavRuntime] Model \"top\" does not have trace instrumentation.\n"
            "[TavRuntime] Instance with ID 0 initialized\n"
            "[TavRuntime] Deleting instance of model \"top\" with ID 0 after "
            "1 step(s)\n");
}

TEST(FatalErrors, MessagesAndAbort) {
  const std::string Version =
      "API version mismatch.\nMake sure to use an TavRuntime release matching "
      "the tavgen version used to build the hardware model.";
  for (uint64_t version : {0, 2}) {
    expectAbort(runInChild([version] {
                  TavRuntimeModelInfo model{version, 8, "m", nullptr};
                  tavRuntimeAllocateInstance(&model, "debug");
                }),
                Version);
    expectAbort(runInChild([version] {
                  TavRuntimeModelInfo model{version, 8, "m", nullptr};
                  callbacks().allocInstance(&model, nullptr);
                }),
                Version);
  }

  expectAbort(runInChild([] { tavRuntimeGetStateFromModelState(nullptr, 0); }),
              "State pointer is null");
  expectAbort(runInChild([] { tavRuntimeGetStateFromModelState(nullptr, 8); }),
              "State pointer is null");
  for (auto call : {callbacks().deleteInstance, callbacks().onEval,
                    callbacks().onInitialized})
    expectAbort(runInChild([call] { call(nullptr); }), "State pointer is null");
  expectAbort(runInChild([] { callbacks().swapTraceBuffer(nullptr); }),
              "State pointer is null");
  for (auto call :
       {tavRuntimeDeleteInstance, tavRuntimeOnEval, tavRuntimeOnInitialized})
    expectAbort(runInChild([call] { call(nullptr); }), "State pointer is null");

  auto withBrokenMagic = [](auto action) {
    return runInChild([action] {
      TavRuntimeModelInfo model = plainModel("m");
      TavState *state = tavRuntimeAllocateInstance(&model, nullptr);
      state->magic = 0x12345678;
      action(state);
    });
  };
  const char *const Magic = "Incorrect magic number for state";
  expectAbort(withBrokenMagic([](TavState *s) { callbacks().onEval(s + 1); }),
              Magic);
  expectAbort(
      withBrokenMagic([](TavState *s) { callbacks().deleteInstance(s + 1); }),
      Magic);
  expectAbort(
      withBrokenMagic([](TavState *s) { callbacks().swapTraceBuffer(s + 1); }),
      Magic);
  expectAbort(withBrokenMagic([](TavState *s) {
                tavRuntimeGetStateFromModelState(s + 1, 0);
              }),
              Magic);
  expectAbort(withBrokenMagic([](TavState *s) { tavRuntimeOnEval(s); }), Magic);
  expectAbort(withBrokenMagic([](TavState *s) { tavRuntimeDeleteInstance(s); }),
              Magic);
  // An offset that does not lead back to the start of the storage.
  expectAbort(runInChild([] {
                TavRuntimeModelInfo model = plainModel("m", 64);
                TavState *state = tavRuntimeAllocateInstance(&model, nullptr);
                tavRuntimeGetStateFromModelState(
                    reinterpret_cast<char *>(state) + 32 + 40, 8);
              }),
              Magic);
}

TEST(FatalErrors, StateBlockTooLarge) {
  expectAbort(runInChild([] {
                TavRuntimeModelInfo model = plainModel("m", ~0ULL);
                tavRuntimeAllocateInstance(&model, nullptr);
              }),
              "Unable to allocate the state block of 18446744073709551615 "
              "byte(s)");
}

TEST(FatalErrors, SwapWithoutInstrumentation) {
  ChildResult result = runInChild([] {
    TavRuntimeModelInfo top = plainModel("top");
    void *storage = callbacks().allocInstance(&top, "debug");
    callbacks().swapTraceBuffer(storage);
  });
  expectAbort(result,
              "swapTraceBuffer called on model without trace instrumentation");
  EXPECT_EQ(result.out,
            "[TavRuntime] Argument string for instance ID 0: debug\n"
            "[TavRuntime] Parsed argument(s):\n"
            "[TavRuntime]   debug\n"
            "[TavRuntime] Created instance of model \"top\" with ID 0\n"
            "[TavRuntime] Model \"top\" does not have trace "
            "instrumentation.\n");
}

TEST(FatalErrors, TraceBufferCapacityTooLarge) {
  for (uint64_t capacity : {0xffffffffULL, 0x100000000ULL, ~0ULL}) {
    ChildResult result = runInChild([capacity] {
      TavModelTraceInfo trace{1, &byteTap, "sig", capacity};
      TavRuntimeModelInfo model{1, 16, "m", &trace};
      tavRuntimeAllocateInstance(&model, nullptr);
    });
    expectAbort(result, "Trace buffer capacity " + std::to_string(capacity) +
                            " exceeds the largest supported capacity "
                            "4294967294");
  }
}

const char *const NoInstrumentation =
    "[TavRuntime] WARNING: Tracing has been requested but model \"%s\" "
    "contains no instrumentation. No trace will be produced.\n\t\tMake sure "
    "to compile the model with tracing enabled and that it contains observed "
    "signals.\n";
#ifdef QUORV_LIBFST_ENABLED
// With FST support an FST request is honoured silently, with an FST file.
constexpr bool FstEnabled = true;
const char *const NoFst = "";
#else
constexpr bool FstEnabled = false;
const char *const NoFst =
    "[TavRuntime] ERROR: FST tracing was requested but QUORV was not built "
    "with FST support (QUORV_LIBFST_ENABLED=OFF).\n";
#endif

std::string withName(const char *pattern, const char *name) {
  std::string text = pattern;
  return text.replace(text.find("%s"), 2, name);
}

TEST(TraceSetup, DecisionTable) {
  struct Row {
    bool instrumented;
    const char *args;
    std::string err;
    bool fst = false;
  };
  const Row rows[] = {
      {false, nullptr, ""},
      {false, "vcd", withName(NoInstrumentation, "top")},
      {false, "fst", withName(NoInstrumentation, "top")},
      {true, nullptr, ""},
      {true, "traceFile=x.vcd", ""},
      {true, "fst", NoFst, true},
      {true, "vcd;fst", NoFst, true},
      {true, "fst;vcd", NoFst, true},
  };
  for (const Row &row : rows) {
    ScratchDirectory scratch;
    ChildResult result = runInChild([&] {
      if (chdir(scratch.path.c_str()) != 0)
        std::exit(20);
      TavRuntimeModelInfo model =
          row.instrumented ? tracedModel("top") : plainModel("top");
      TavState *state = tavRuntimeAllocateInstance(&model, row.args);
      if ((state->traceBuffer != nullptr) != row.instrumented)
        std::exit(21);
      tavRuntimeOnInitialized(state);
      tavRuntimeOnEval(state);
      tavRuntimeDeleteInstance(state);
    });
    const char *args = row.args ? row.args : "(null)";
    EXPECT_EQ(result.exitCode, 0) << args;
    EXPECT_EQ(result.err, row.err) << args;
    EXPECT_EQ(result.out, "") << args;
    // The instance ID in the default name depends on what ran before.
    std::vector<std::string> extensions;
    for (const auto &entry : fs::directory_iterator(scratch.path))
      extensions.push_back(entry.path().extension());
    EXPECT_EQ(extensions, FstEnabled && row.fst
                              ? std::vector<std::string>{".fst"}
                              : std::vector<std::string>{})
        << args << ": trace files";
  }

  ChildResult unnamed = runInChild([] {
    TavRuntimeModelInfo model = plainModel(nullptr);
    tavRuntimeDeleteInstance(tavRuntimeAllocateInstance(&model, "vcd"));
  });
  EXPECT_EQ(unnamed.err, withName(NoInstrumentation, "<NULL>"));
}

TEST(TraceSetup, DiscardingEncoderSwapsTheSameArray) {
  ChildResult result = runInChild([] {
    TavRuntimeModelInfo model = tracedModel("top");
    void *storage = callbacks().allocInstance(&model, "debug");
    TavState *state = tavRuntimeGetStateFromModelState(storage, 0);
    uint64_t *words = state->traceBuffer;
    callbacks().onInitialized(storage);
    for (uint64_t cycle = 1; cycle <= 20; ++cycle) {
      // The model's time word, a record per cycle, a swap when full.
      std::memcpy(storage, &cycle, sizeof(cycle));
      if (state->traceBufferSize + 2 > 16) {
        if (callbacks().swapTraceBuffer(storage) != words)
          std::exit(30);
        state->traceBufferSize = 0;
      }
      words[state->traceBufferSize++] = 0;
      words[state->traceBufferSize++] = cycle;
      callbacks().onEval(storage);
    }
    callbacks().deleteInstance(storage);
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  const std::string swap =
      "[TavRuntime] Consuming trace buffer of size 16 for instance ID 0\n";
  EXPECT_EQ(result.out,
            "[TavRuntime] Argument string for instance ID 0: debug\n"
            "[TavRuntime] Parsed argument(s):\n"
            "[TavRuntime]   debug\n"
            "[TavRuntime] Created instance of model \"top\" with ID 0\n"
            "[TavRuntime] Model \"top\" has trace instrumentation.\n"
            "[TavRuntime] Instance with ID 0 initialized\n" +
                swap + swap +
                "[TavRuntime] Deleting instance of model \"top\" with ID 0 "
                "after 20 step(s)\n");
}

TEST(TraceSetup, BufferChecksThroughTheCallbacks) {
  auto swapWith = [](uint32_t size, bool damage) {
    return runInChild([size, damage] {
      TavRuntimeModelInfo model = tracedModel("top");
      void *storage = callbacks().allocInstance(&model, nullptr);
      TavState *state = tavRuntimeGetStateFromModelState(storage, 0);
      if (damage)
        state->traceBuffer[16] = 0;
      state->traceBufferSize = size;
      callbacks().swapTraceBuffer(storage);
      callbacks().deleteInstance(storage);
    });
  };
  expectAbort(swapWith(0, true), "Trace buffer sentinel overwritten");
  expectAbort(swapWith(0, false), "Trace dispatch called on an empty buffer");
  expectAbort(swapWith(17, false), "Trace buffer size exceeds capacity");
  EXPECT_EQ(swapWith(16, false).exitCode, 0);
  expectAbort(runInChild([] {
                TavRuntimeModelInfo model = tracedModel("top");
                TavState *state = tavRuntimeAllocateInstance(&model, nullptr);
                state->traceBuffer[16] = 1;
                tavRuntimeOnEval(state);
              }),
              "Trace buffer sentinel overwritten");
}

} // namespace
