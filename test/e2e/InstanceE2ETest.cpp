//===- InstanceE2ETest.cpp - Instances driven through the shared library --===//
//
// Each scenario runs in a fresh child process, as a host would run it, so
// that instance IDs start at 0 and both standard streams are seen whole.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "DebugLines.h"
#include "ModelDriver.h"
#include "ScratchDirectory.h"
#include "TraceModelDescription.h"
#include "quorv/TavRuntime.h"

#include "gtest/gtest.h"

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace quorv::test;
namespace fs = std::filesystem;

namespace {

// Drives runtime instances from allocation to deletion inside child processes, then compares exit
// code, signal and output with the expected ones. Two entry paths are used, sometimes on one
// instance: the exported functions take the TavState header, while the callback table takes the
// model storage that begins 32 bytes behind it. tavRuntimeGetStateFromModelState leads from the
// storage back to the header. A condition visible only inside the child is reported to the parent
// through a non-zero exit code. The later tests provoke aborts and exercise trace setup and buffer
// swaps.
const TavRuntimeAPICallbacks &callbacks() {
  return *quorv::tav::runtime::getTavRuntimeAPICallbacks();
}

// The size counts the model's own storage without the header, so 40 bytes occupy offsets 32 to 71
// of the block. The null last field marks the model as having no trace instrumentation.
TavRuntimeModelInfo plainModel(const char *name, uint64_t stateBytes = 16) {
  return TavRuntimeModelInfo{1, stateBytes, name, nullptr};
}

// An instrumented model with one 8-bit tap behind the time word.
const TavTraceTap byteTap{8, 0, 8, 0};
// The last field is the buffer capacity in words. With 16, indices 0 to 15 hold trace data and
// index 16 holds the sentinel that the buffer tests overwrite.
const TavModelTraceInfo smallTrace{1, &byteTap, "sig", 16};
// The returned info points at smallTrace, which has static storage duration, so the pointer stays
// valid however the info is copied.
TavRuntimeModelInfo tracedModel(const char *name) {
  return TavRuntimeModelInfo{1, 16, name, &smallTrace};
}

// The whole of stderr is compared, so a warning printed before the fatal message fails the case
// just as a wrong message does.
void expectAbort(const ChildResult &result, const std::string &message) {
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_EQ(result.err, "[TavRuntime] Internal Error: " + message + "\n");
}

// The deletion line reports three evals because the one before initialisation counts too. The
// second instance gets ID 1, shows a null name as "<NULL>", and has no initialisation line and a
// count of 0 since neither call was made.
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
            allocationLines(0, "debug", {"debug"}, "top", false) +
                initializedLine(0) + deletionLine(0, "top", 3) +
                allocationLines(1, "debug", {"debug"}, "<NULL>", false) +
                deletionLine(1, "<NULL>", 0));
}

// Null arguments, an empty string and an unrelated key must all leave both streams empty, even
// though each instance goes through its full life.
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

// Malformed arguments are dropped one at a time with a warning, and the rest still apply. The
// listing is sorted by byte value, so "B" precedes "a". A quoted value keeps its semicolon, and
// the blanks in "z= 1 " belong to the value. The key alone switches debug output on: "debug=0"
// prints the lines as well.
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
  EXPECT_EQ(
      result.out,
      allocationLines(0, "b;debug=0;a=\"x;y\";B;k=\"a\\q\";=v;ab\"c;z= 1 ",
                      {"B", "a = \"x;y\"", "b", "debug = \"0\"", "z = \" 1 \""},
                      "top", false) +
          deletionLine(0, "top", 0));
}

// Each failed condition has its own exit code from 10 to 13, so the value reported by the parent
// tells which step went wrong.
TEST(StateBlock, LayoutAndHeaderLookup) {
  ChildResult result = runInChild([] {
    TavRuntimeModelInfo model = plainModel("m", 40);
    TavState *state = tavRuntimeAllocateInstance(&model, nullptr);
    auto *bytes = reinterpret_cast<unsigned char *>(state);
    // A new instance of a plain model must have cleared trace fields and zeroed storage, here the
    // 40 bytes after the 32-byte header.
    bool zero = state->reserved == 0 && state->traceBuffer == nullptr &&
                state->traceBufferSize == 0;
    for (int i = 32; i < 32 + 40; ++i)
      zero = zero && bytes[i] == 0;
    // The magic word is what later calls use to recognise a header, and the block itself must be
    // aligned to 16 bytes.
    if (!zero || state->magic != 0xac1bb1ca || state->impl == nullptr ||
        reinterpret_cast<uintptr_t>(state) % 16 != 0)
      std::exit(10);
    // The offset is subtracted before the header is located: 32 + 100 - 100 gives the storage
    // start at 32, and the header lies 32 bytes before that.
    if (tavRuntimeGetStateFromModelState(bytes + 32, 0) != state ||
        tavRuntimeGetStateFromModelState(bytes + 32 + 100, 100) != state)
      std::exit(11);
    tavRuntimeDeleteInstance(state);

    // An empty storage and the model callbacks mixed with the exported
    // functions on one instance.
    TavRuntimeModelInfo empty = plainModel("e", 0);
    void *storage = callbacks().allocInstance(&empty, nullptr);
    TavState *header = tavRuntimeGetStateFromModelState(storage, 0);
    // Even with zero bytes of storage the callback returns a usable address directly behind the
    // header, so the lookup still works.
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

// Runs a whole life through the table alone; its output must match that of the exported functions,
// with one eval counted.
TEST(StateBlock, CallbackTableRunsAnInstance) {
  ChildResult result = runInChild([] {
    const TavRuntimeAPICallbacks *table =
        quorv::tav::runtime::getTavRuntimeAPICallbacks();
    // Repeated calls must return the same table, so a host may keep the pointer.
    if (table != quorv::tav::runtime::getTavRuntimeAPICallbacks())
      std::exit(10);
    TavRuntimeModelInfo top = plainModel("top");
    void *storage = table->allocInstance(&top, "debug");
    table->onInitialized(storage);
    table->onEval(storage);
    // The zeroed descriptor makes format print nothing, which is why no text is expected between
    // the initialisation and deletion lines.
    TavFormatDescriptor end{};
    table->format(&end);
    table->deleteInstance(storage);
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, allocationLines(0, "debug", {"debug"}, "top", false) +
                            initializedLine(0) + deletionLine(0, "top", 1));
}

/// An instance of a plain model whose magic word a broken host overwrote.
TavState *withBrokenMagic() {
  // Static, so that the model info outlives this function while the caller goes on using the
  // returned state.
  static const TavRuntimeModelInfo model{1, 16, "m", nullptr};
  TavState *state = tavRuntimeAllocateInstance(&model, nullptr);
  state->magic = 0x12345678;
  return state;
}

// Builds a call for later use in the child, capturing by value because the parameters are gone by
// then. The flag selects the callback or the exported function, as both must reject the version.
std::function<void()> allocateWithVersion(uint64_t version, bool callback) {
  return [version, callback] {
    TavRuntimeModelInfo model{version, 8, "m", nullptr};
    if (callback)
      callbacks().allocInstance(&model, nullptr);
    else
      tavRuntimeAllocateInstance(&model, "debug");
  };
}

// The trace info may be local to the call because allocation is expected to abort for the
// capacities passed here, all of them above 4294967294.
std::function<void()> allocateWithCapacity(uint64_t capacity) {
  return [capacity] {
    TavModelTraceInfo trace{1, &byteTap, "sig", capacity};
    TavRuntimeModelInfo model{1, 16, "m", &trace};
    tavRuntimeAllocateInstance(&model, nullptr);
  };
}

std::string capacityMessage(uint64_t capacity) {
  return "Trace buffer capacity " + std::to_string(capacity) +
         " exceeds the largest supported capacity 4294967294";
}

// Every case runs in its own child, since the expected abort ends the process.
TEST(FatalErrors, MessagesAndAbort) {
  const std::string Version =
      "API version mismatch.\nMake sure to use an TavRuntime release matching "
      "the tavgen version used to build the hardware model.";
  const std::string Null = "State pointer is null";
  const std::string Magic = "Incorrect magic number for state";
  struct Case {
    const char *what;
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {"version 0", allocateWithVersion(0, false), Version},
      {"version 2", allocateWithVersion(2, false), Version},
      {"version 0, callback", allocateWithVersion(0, true), Version},
      {"version 2, callback", allocateWithVersion(2, true), Version},
      {"state block too large",
       [] {
         // Adding the 32-byte header to this size would wrap round to 31. The expected message
         // names the requested size, not such a sum.
         TavRuntimeModelInfo model = plainModel("m", ~0ULL);
         tavRuntimeAllocateInstance(&model, nullptr);
       },
       "Unable to allocate the state block of 18446744073709551615 byte(s)"},
      {"capacity 2^32 - 1", allocateWithCapacity(0xffffffffULL),
       capacityMessage(0xffffffffULL)},
      {"capacity 2^32", allocateWithCapacity(0x100000000ULL),
       capacityMessage(0x100000000ULL)},
      {"capacity 2^64 - 1", allocateWithCapacity(~0ULL),
       capacityMessage(~0ULL)},

      {"null lookup, offset 0",
       [] { tavRuntimeGetStateFromModelState(nullptr, 0); }, Null},
      {"null lookup, offset 8",
       [] { tavRuntimeGetStateFromModelState(nullptr, 8); }, Null},
      {"null deleteInstance callback",
       [] { callbacks().deleteInstance(nullptr); }, Null},
      {"null onEval callback", [] { callbacks().onEval(nullptr); }, Null},
      {"null onInitialized callback",
       [] { callbacks().onInitialized(nullptr); }, Null},
      {"null swapTraceBuffer callback",
       [] { callbacks().swapTraceBuffer(nullptr); }, Null},
      {"null tavRuntimeDeleteInstance",
       [] { tavRuntimeDeleteInstance(nullptr); }, Null},
      {"null tavRuntimeOnEval", [] { tavRuntimeOnEval(nullptr); }, Null},
      {"null tavRuntimeOnInitialized", [] { tavRuntimeOnInitialized(nullptr); },
       Null},

      {"broken magic, onEval callback",
       [] { callbacks().onEval(withBrokenMagic() + 1); }, Magic},
      {"broken magic, deleteInstance callback",
       [] { callbacks().deleteInstance(withBrokenMagic() + 1); }, Magic},
      {"broken magic, swapTraceBuffer callback",
       [] { callbacks().swapTraceBuffer(withBrokenMagic() + 1); }, Magic},
      {"broken magic, lookup",
       [] { tavRuntimeGetStateFromModelState(withBrokenMagic() + 1, 0); },
       Magic},
      {"broken magic, tavRuntimeOnEval",
       [] { tavRuntimeOnEval(withBrokenMagic()); }, Magic},
      {"broken magic, tavRuntimeDeleteInstance",
       [] { tavRuntimeDeleteInstance(withBrokenMagic()); }, Magic},
      {"an offset that does not lead back to the start of the storage",
       [] {
         // From storage offset 40, going back 8 gives 32, so the header is looked for at the start
         // of the storage. Those 32 bytes are zero and lie inside the 64-byte block, hence the
         // magic number error.
         TavRuntimeModelInfo model = plainModel("m", 64);
         TavState *state = tavRuntimeAllocateInstance(&model, nullptr);
         tavRuntimeGetStateFromModelState(
             reinterpret_cast<char *>(state) + 32 + 40, 8);
       },
       Magic},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    expectAbort(runInChild(c.call), c.message);
  }
}

// The allocation lines must still arrive on stdout although the process aborts afterwards.
TEST(FatalErrors, SwapWithoutInstrumentation) {
  ChildResult result = runInChild([] {
    TavRuntimeModelInfo top = plainModel("top");
    void *storage = callbacks().allocInstance(&top, "debug");
    callbacks().swapTraceBuffer(storage);
  });
  expectAbort(result,
              "swapTraceBuffer called on model without trace instrumentation");
  EXPECT_EQ(result.out, allocationLines(0, "debug", {"debug"}, "top", false));
}

// The "%s" is filled in by withName rather than by printf.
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
// Without FST support the request costs an error line only: the run still ends with exit code 0
// and leaves no trace file.
constexpr bool FstEnabled = false;
const char *const NoFst =
    "[TavRuntime] ERROR: FST tracing was requested but QUORV was not built "
    "with FST support (QUORV_LIBFST_ENABLED=OFF).\n";
#endif

// The pattern must contain "%s"; otherwise find returns npos and replace throws std::out_of_range.
std::string withName(const char *pattern, const char *name) {
  std::string text = pattern;
  return text.replace(text.find("%s"), 2, name);
}

TEST(TraceSetup, DecisionTable) {
  struct Row {
    bool instrumented;
    const char *args;
    std::string err;
    // Marks rows that leave one .fst file behind, provided FST support is built in.
    bool fst = false;
  };
  // A plain model gets the same warning for either format, and never the FST error. A file name
  // alone does not start tracing. When both formats are named, FST wins in either order, and
  // without FST support there is no fallback to a VCD file.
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
      // The child moves into the scratch directory so that a trace file with a default name lands
      // there; the parent's working directory is unaffected.
      if (chdir(scratch.path.c_str()) != 0)
        std::exit(20);
      TavRuntimeModelInfo model =
          row.instrumented ? tracedModel("top") : plainModel("top");
      TavState *state = tavRuntimeAllocateInstance(&model, row.args);
      // The trace buffer depends on instrumentation alone: it exists even when no trace was
      // requested.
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
    // Comparing the full list of extensions also catches surplus files, not just wrong ones.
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

// Only "debug" is passed, so no trace format is requested. Twenty recorded cycles fill the 16-word
// buffer twice, giving two swap lines, and the model must get the same array back each time. No
// third swap line may appear before the deletion.
TEST(TraceSetup, DiscardingEncoderSwapsTheSameArray) {
  ChildResult result = runInChild([] {
    TraceModelDescription model("top", {{{"sig"}, 8}}, 16);
    void *storage = callbacks().allocInstance(&model.info, "debug");
    ModelDriver driver(model, tavRuntimeGetStateFromModelState(storage, 0));
    uint64_t *words = driver.buffer;
    callbacks().onInitialized(storage);
    for (uint64_t cycle = 1; cycle <= 20; ++cycle) {
      driver.setTime(cycle);
      driver.record(0, &cycle, 1);
      if (driver.buffer != words)
        std::exit(30);
      callbacks().onEval(storage);
    }
    callbacks().deleteInstance(storage);
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, allocationLines(0, "debug", {"debug"}, "top", true) +
                            initializedLine(0) + swapLine(0, 16) +
                            swapLine(0, 16) + deletionLine(0, "top", 20));
}

// Sets up the buffer state by hand, then swaps. Size 0 with a damaged sentinel must report the
// sentinel, which fixes the order of the two checks. The limit is inclusive: 16 words pass and 17
// abort.
TEST(TraceSetup, BufferChecksThroughTheCallbacks) {
  auto swapWith = [](uint32_t size, bool damage) {
    return runInChild([size, damage] {
      TavRuntimeModelInfo model = tracedModel("top");
      void *storage = callbacks().allocInstance(&model, nullptr);
      TavState *state = tavRuntimeGetStateFromModelState(storage, 0);
      // Index 16 is the word just past the capacity, where the sentinel lives.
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
  // An eval must notice the damaged sentinel too, without any swap being requested.
  expectAbort(runInChild([] {
                TavRuntimeModelInfo model = tracedModel("top");
                TavState *state = tavRuntimeAllocateInstance(&model, nullptr);
                state->traceBuffer[16] = 1;
                tavRuntimeOnEval(state);
              }),
              "Trace buffer sentinel overwritten");
}

} // namespace
