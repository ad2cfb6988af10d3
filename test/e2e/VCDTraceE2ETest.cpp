//===- VCDTraceE2ETest.cpp - VCD files written through the library --------===//
//
// Models are driven through the shared library as a host and generated code
// drive it. Scenarios whose messages or file names carry instance IDs run in
// a fresh child process, where IDs start at 0.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "DebugLines.h"
#include "ScratchDirectory.h"
#include "Text.h"
#include "VCDTraceScenario.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace quorv::test;
namespace fs = std::filesystem;

namespace {

// A buffer of 16 words holds a handful of records, so the run swaps hundreds
// of times and the four buffers keep cycling between model and worker.
TEST(VCDTrace, FileEqualsWhatTheModelWroteStepByStep) {
  ScratchDirectory dir;
  TraceModelDescription model("traced", scenarioTaps(), 16);
  std::string path = dir.file("run.vcd");
  ChildResult result = traceScenario(model, path, 1, 3000, 500, 500);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out + result.err, "");

  std::string expected = runScenario(model, "traced", 1, nullptr, 3000);
  std::string actual = readWholeFile(path);
  EXPECT_EQ(firstDifference(actual, expected), "");
  EXPECT_EQ(actual.size(), expected.size());
}

/// Where the timestamp lines of a VCD text start.
std::vector<size_t> stampStarts(const std::string &text) {
  std::vector<size_t> stamps;
  for (size_t at = text.find("\n#"); at != std::string::npos;
       at = text.find("\n#", at + 1))
    stamps.push_back(at + 1);
  return stamps;
}

/// A run traced to `path` under `traceLimit=limit` warned once and left the
/// first `kept` bytes of `expected`, cut right before the timestamp line of
/// the first step it left out.
void expectLimitedFile(const ChildResult &run, const std::string &path,
                       uint64_t limit, const std::string &expected,
                       size_t kept) {
  std::string time =
      expected.substr(kept + 1, expected.find('\n', kept) - kept - 1);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "[TavRuntime] WARNING: Trace file \"" + path +
                         "\" reached its size limit of " +
                         std::to_string(limit) + " bytes at time " + time +
                         "; the rest of the run is not traced.\n");
  std::string text = readWholeFile(path);
  EXPECT_EQ(text.size(), kept);
  EXPECT_EQ(firstDifference(text, expected.substr(0, kept)), "");
}

// Buffers of 2^18 words hold megabytes of text each, which the worker
// writes in slices: the file is the same, and a size limit that falls inside
// a buffer's text keeps whole steps as it does anywhere, the slices after it
// left out.
TEST(VCDTrace, LargeBuffersWrittenInSlices) {
  ScratchDirectory dir;
  TraceModelDescription model("traced", scenarioTaps(), uint64_t(1) << 18);
  const uint64_t steps = 150000;
  std::string path = dir.file("large.vcd");
  ChildResult result = traceScenario(model, path, 3, steps, 500, 1);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out + result.err, "");
  std::string expected = runScenario(model, "traced", 3, nullptr, steps);
  std::string actual = readWholeFile(path);
  EXPECT_EQ(firstDifference(actual, expected), "");
  EXPECT_EQ(actual.size(), expected.size());

  std::vector<size_t> stamps = stampStarts(expected);
  for (double share : {0.2, 0.45, 0.5, 0.7}) {
    uint64_t limit = uint64_t(share * double(expected.size()));
    SCOPED_TRACE("limit " + std::to_string(limit));
    // The last timestamp line at or below the limit begins a step that runs
    // past it.
    size_t kept = *std::prev(
        std::upper_bound(stamps.begin(), stamps.end(), size_t(limit)));
    std::string limited = dir.file("limited.vcd");
    ChildResult run = runInChild([&] {
      std::string args =
          "vcd;traceFile=" + limited + ";traceLimit=" + std::to_string(limit);
      TracedModel traced(model, args.c_str());
      runScenario(model, "traced", 3, &traced, steps);
      return 0;
    });
    expectLimitedFile(run, limited, limit, expected, kept);
  }
}

/// A run of `steps` steps of one 1024-bit signal that changes 1100 times
/// in each: every step's text is longer than a slice of the worker's.
/// Traces to `args` when given, and returns the file it must leave.
std::string longStepsRun(const TraceModelDescription &model, uint64_t steps,
                         const std::string *args) {
  ExpectedVCD expected(model,
                       vcdHeader("long", " $var wire 1024 ! wide $end\n"));
  std::optional<TracedModel> traced;
  Change initial{0, std::vector<uint64_t>(16, 7)};
  expected.initial(initial);
  if (args) {
    traced.emplace(model, args->c_str());
    traced->setValue(initial);
    traced->initialized();
  }
  for (uint64_t step = 0; step < steps; ++step) {
    for (uint64_t change = 0; change < 1100; ++change) {
      Change next{0, std::vector<uint64_t>(16)};
      for (uint64_t w = 0; w < 16; ++w)
        next.words[w] = (step * 1100 + change) * 0x9e3779b97f4a7c15ULL ^ w;
      if (traced)
        traced->record(next);
      expected.record(next);
    }
    if (traced) {
      traced->setTime(10 * (step + 1));
      traced->eval();
    }
    expected.step(10 * (step + 1));
  }
  if (traced)
    traced->remove();
  return expected.finish(10 * steps);
}

// A step whose text is longer than a slice is written whole, and a size
// limit within it cuts it off the file whole, at its timestamp line.
TEST(VCDTrace, StepsLongerThanASliceCutBackWhole) {
  ScratchDirectory dir;
  TraceModelDescription model("long", {{{"wide"}, 1024}}, uint64_t(1) << 16);
  const uint64_t steps = 12;
  std::string expected = longStepsRun(model, steps, nullptr);
  std::vector<size_t> stamps = stampStarts(expected);
  ASSERT_GT(stamps.size(), 8u);
  // Within the text of one step, from its timestamp line to the next.
  size_t kept = stamps[6];
  for (double share : {0.0, 0.5, 0.95}) {
    uint64_t limit = kept + uint64_t(share * double(stamps[7] - kept));
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::string path = dir.file("long.vcd");
    std::string args =
        "vcd;traceFile=" + path + ";traceLimit=" + std::to_string(limit);
    ChildResult run = runInChild([&] {
      longStepsRun(model, steps, &args);
      return 0;
    });
    expectLimitedFile(run, path, limit, expected, kept);
  }
}

// VCD readers know no negative times: the model's unsigned time must come
// out unsigned from the buffers as well as in the final line.
TEST(VCDTrace, TimesFrom2To63Up) {
  ScratchDirectory dir;
  TraceModelDescription model("traced", scenarioTaps(), 16);
  std::string path = dir.file("late.vcd");
  const uint64_t timeStep = uint64_t(1) << 56;
  EXPECT_EQ(traceScenario(model, path, 2, 200, timeStep, 0).exitCode, 0);

  std::string expected =
      runScenario(model, "traced", 2, nullptr, 200, timeStep);
  EXPECT_NE(expected.find("\n#9223372036854775808\n"), std::string::npos);
  EXPECT_EQ(firstDifference(readWholeFile(path), expected), "");
}

TEST(VCDTrace, SeveralInstancesOfOneModelWriteSeparateDefaultFiles) {
  ScratchDirectory dir;
  // Spaces, slashes and backslashes cannot stand in a file name.
  TraceModelDescription model("my core/alu\\x", scenarioTaps(), 16);
  const uint64_t steps = 400;
  ChildResult result = runInChild([&] {
    if (chdir(dir.path.c_str()) != 0)
      return 1;
    TracedModel a(model, "vcd"), b(model, "vcd"), c(model, "vcd");
    TracedModel *instances[] = {&a, &b, &c};
    ExpectedVCD ignored(model, "");
    for (uint64_t i = 0; i < 3; ++i)
      Scenario(model, 10 + i).start(instances[i], ignored);
    for (uint64_t step = 0; step < steps; ++step)
      for (uint64_t i = 0; i < 3; ++i)
        Scenario(model, 10 + i)
            .cycle(instances[i], ignored, step, (step + 1) * 500);
    for (TracedModel *instance : instances)
      instance->remove();
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  for (uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::string file = dir.file("my_core_alu_x_" + std::to_string(i) + ".vcd");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(firstDifference(
                  readWholeFile(file),
                  runScenario(model, "my_core/alu\\x", 10 + i, nullptr, steps)),
              "");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 3);
}

// The default path is fixed when the instance is allocated; a relative
// "traceFile" is opened where the host stands at initialisation.
TEST(VCDTrace, TraceFileRelativeAbsoluteAndDefault) {
  ScratchDirectory allocated, initialized;
  TraceModelDescription model("p", scenarioTaps(), 16);
  std::string absolute = initialized.file("abs.vcd");
  ChildResult result = runInChild([&] {
    if (chdir(allocated.path.c_str()) != 0)
      return 1;
    std::string absoluteArgs = "vcd;traceFile=" + absolute;
    TracedModel byDefault(model, "vcd"),
        relative(model, "vcd;traceFile=sub/rel.vcd"),
        byAbsolute(model, absoluteArgs.c_str()),
        withoutValue(model, "vcd;traceFile");
    if (chdir(initialized.path.c_str()) != 0 || !fs::create_directory("sub"))
      return 2;
    runScenario(model, "p", 0, &byDefault, 50);
    runScenario(model, "p", 1, &relative, 50);
    runScenario(model, "p", 2, &byAbsolute, 50);
    runScenario(model, "p", 3, &withoutValue, 50);
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  const std::string files[] = {allocated.file("p_0.vcd"),
                               initialized.file("sub/rel.vcd"), absolute,
                               allocated.file("p_3.vcd")};
  for (uint64_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(firstDifference(readWholeFile(files[i]),
                              runScenario(model, "p", i, nullptr, 50)),
              "");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(allocated.path), {}), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(initialized.path), {}), 2);
}

/// One trace format as a host asks for it and a reader reads it back.
struct TraceFormat {
  const char *argument; // in the argument string: "vcd"
  const char *name;     // in messages: "VCD"
  const char *suffix;   // of default file names: ".vcd"
  /// The file's text from the model's scope on, as a reader of the format
  /// gives it back.
  std::string (*readBack)(const std::string &path);
};

std::string fromModelScope(const std::string &text) {
  size_t scope = text.find("$scope");
  return scope == std::string::npos ? "<no scope in: " + text + ">"
                                    : text.substr(scope);
}

std::vector<TraceFormat> traceFormats() {
  std::vector<TraceFormat> formats = {
      {"vcd", "VCD", ".vcd",
       [](const std::string &path) {
         return fromModelScope(readWholeFile(path));
       }},
  };
#if QUORV_LIBFST_ENABLED
  formats.push_back({"fst", "FST", ".fst", [](const std::string &path) {
                       return fromModelScope(fstAsVCD(QUORV_TAV_FST2VCD, path));
                     }});
#endif
  return formats;
}

/// The argument list of "debug;<format>;" + `more` as debug lines show it.
std::vector<std::string> parsedArguments(const TraceFormat &format,
                                         std::vector<std::string> more) {
  more.push_back("debug");
  more.push_back(format.argument);
  std::sort(more.begin(), more.end());
  return more;
}

// Both writers name the default file after the model and the instance, say
// when they create it and start their worker, and write the same changes.
TEST(TraceFile, DebugMessagesInOrder) {
  const std::map<std::string, std::string> changes = {
      {"vcd", "$scope module my_core/x $end\n"
              " $var wire 1 ! clk $end\n"
              "$upscope $end\n"
              "$enddefinitions $end\n"
              "#0\n0!\n"
              "#0\n0!\n#10\n1!\n#20\n0!\n#30\n#30\n"},
      // As gtkwave's fst2vcd writes the FST file out.
      {"fst", "$scope module my_core/x $end\n"
              "$var wire 1 ! clk $end\n"
              "$upscope $end\n"
              "$enddefinitions $end\n"
              "#0\n$dumpvars\n0!\n0!\n$end\n#10\n1!\n#20\n0!\n#30\n"},
  };
  for (const TraceFormat &format : traceFormats()) {
    SCOPED_TRACE(format.name);
    ScratchDirectory dir;
    TraceModelDescription model("my core/x", {{{"clk"}, 1}}, 4);
    // The FST writer also tells the thread count of its block flush: two,
    // which every machine grants, unlike a count beyond its cores.
    bool fst = format.argument == std::string("fst");
    std::string args =
        std::string(format.argument) + ";debug" + (fst ? ";fstThreads=2" : "");
    ChildResult result = runInChild([&] {
      if (chdir(dir.path.c_str()) != 0)
        return 1;
      TracedModel traced(model, args.c_str());
      size_t threads = threadCount();
      traced.initialized();
      if (threadCount() <= threads)
        return 2;
      for (uint64_t step = 0; step < 3; ++step) {
        traced.record({0, {step & 1}});
        traced.setTime(10 * (step + 1));
        traced.eval();
      }
      traced.remove();
      return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    std::string path = dir.file(std::string("my_core_x_0") + format.suffix);
    EXPECT_EQ(
        result.out,
        allocationLines(
            0, args,
            parsedArguments(format,
                            fst ? std::vector<std::string>{"fstThreads = \"2\""}
                                : std::vector<std::string>{}),
            "my core/x", true) +
            debugLine(std::string("Created ") + format.name +
                      " trace file: \"" + path + "\"") +
            (fst ? debugLine("FST blocks are flushed on 2 thread(s).") : "") +
            debugLine("Starting trace worker thread.") + initializedLine(0) +
            swapLine(0, 4) + deletionLine(0, "my core/x", 3) +
            debugLine("Trace worker thread finished."));
    EXPECT_EQ(format.readBack(path), changes.at(format.argument));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 1);
  }
}

// With a file that cannot be opened the instance runs on without a worker:
// swaps hand back the same array and deletion writes and prints nothing of
// the trace. The warning shows the path quoted.
TEST(TraceFile, UnopenableFileWarnsOnceAndTracesNothing) {
  ScratchDirectory dir;
  TraceModelDescription model("u", {{{"clk"}, 1}}, 4);
  struct Case {
    std::string traceFile; // as the argument string gives it
    std::string path;      // the value it stands for
    std::string quoted;    // as the warning shows it
  };
  for (const TraceFormat &format : traceFormats()) {
    std::string missing = dir.file("missing/x") + format.suffix;
    std::string odd = dir.file("missing/a\"b\\c") + format.suffix;
    const Case cases[] = {
        {missing, missing, "\"" + missing + "\""},
        {dir.path, dir.path, "\"" + dir.path + "\""},
        {"", "", "\"\""},
        {"\"" + dir.file("missing/a\\\"b\\\\c") + format.suffix + "\"", odd,
         "\"" + dir.file("missing/a\\\"b\\\\c") + format.suffix + "\""},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(format.name) + " " + c.traceFile);
      std::string args =
          std::string(format.argument) + ";debug;traceFile=" + c.traceFile;
      ChildResult result = runInChild([&] {
        TracedModel traced(model, args.c_str());
        size_t threads = threadCount();
        traced.initialized();
        if (threadCount() != threads)
          return 1;
        uint64_t *first = traced.buffer;
        for (int i = 0; i < 4; ++i)
          traced.record({0, {1}});
        if (traced.swaps != 1 || traced.buffer != first)
          return 2;
        traced.eval();
        traced.remove();
        return 0;
      });
      EXPECT_EQ(result.exitCode, 0);
      EXPECT_EQ(result.err,
                std::string("[TavRuntime] WARNING: Unable to open ") +
                    format.name + " trace file " + c.quoted +
                    " for writing. No trace will be produced.\n");
      EXPECT_EQ(result.out,
                allocationLines(
                    0, args,
                    parsedArguments(format, {"traceFile = \"" + c.path + "\""}),
                    "u", true) +
                    initializedLine(0) + swapLine(0, 4) +
                    deletionLine(0, "u", 1));
      EXPECT_TRUE(fs::is_empty(dir.path));
    }
  }
}

} // namespace
