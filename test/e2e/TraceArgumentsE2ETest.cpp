//===- TraceArgumentsE2ETest.cpp - The trace keys at allocation -----------===//

#include "DebugLines.h"
#include "TraceControlScenario.h"

#include "gtest/gtest.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace quorv::test;

namespace {

struct ArgumentCase {
  std::string args;
  /// What the allocation warns, the "[TavRuntime] WARNING: " left out.
  std::vector<std::string> warnings;
  /// What the file shows of the run.
  std::vector<Stretch> stretches = {{0, std::nullopt}};
};

const std::string TimeWhat =
    "a time such as 100ns: digits and an optional unit fs, ps, ns, us, ms or "
    "s, at most 18446744073709551615fs";

// A key one slip away from one of ours, or ours in another case, is warned
// about once at allocation and kept; an invalid value of a key that does not
// restrict the trace is warned about and its key does nothing; keys of the
// model compiler's own stay silent.
TEST(TraceArguments, WarnedAboutAtAllocation) {
  const ArgumentCase cases[] = {
      {";tracestart=300",
       {"Unknown runtime argument \"tracestart\" (did you "
        "mean \"traceStart\"?)"}},
      {";traceLimt=1K;myCompilerKey=3;vcdd",
       {"Unknown runtime argument \"traceLimt\" (did you mean "
        "\"traceLimit\"?)",
        "Unknown runtime argument \"vcdd\" (did you mean \"vcd\"?)"}},
      // A key that does not restrict the trace keeps its warning.
      {";fstThreads=0",
       {"Invalid value \"0\" for key \"fstThreads\" (a thread count from 1 "
        "to 64), ignoring it"}},
      // A kept stretch is one file, whatever the keys of pieces say.
      {";traceKeep=1s;traceSplit=1K;traceSplitKeep=x",
       {"Key \"traceSplit\" does not apply with traceKeep, ignoring it",
        "Key \"traceSplitKeep\" does not apply with traceKeep, ignoring it"}},
  };
  for (const TraceFormat &format : traceFormats()) {
    ScratchDirectory dir;
    ReadBack full = fullTrace(format, dir);
    for (const ArgumentCase &c : cases) {
      SCOPED_TRACE(format.key + c.args);
      std::string path = dir.file("args" + format.suffix);
      ChildResult run = tracedRun(format, path, {c.args});
      EXPECT_EQ(run.exitCode, 0);
      std::string warnings;
      for (const std::string &warning : c.warnings)
        warnings += "[TavRuntime] WARNING: " + warning + "\n";
      EXPECT_EQ(run.err, warnings);
      ReadBack file = readBack(format, path);
      EXPECT_EQ(show(file.histories),
                show(restricted(full.histories, c.stretches, format.isFST())));
    }
  }
}

const std::string SizeWhat =
    "a size such as 64M: digits and an optional suffix K, M or G, at most "
    "18446744073709551615 bytes";

std::string invalid(const std::string &key, const std::string &value,
                    const std::string &what) {
  return "Invalid value \"" + value + "\" for key \"" + key + "\" (" + what +
         ")";
}

/// Allocates the control model with `args`, steps it and prints its trace
/// status as "STATE REASON".
ChildResult statusRun(const std::string &args) {
  return runInChild([&] {
    TraceModelDescription model("ctl", controlTaps(), Capacity);
    TracedModel traced(model, args.c_str());
    traced.initialized();
    for (uint64_t step = 0; step < 3; ++step)
      writeStep(traced, step, 0);
    TavTraceStatus status;
    tavRuntimeGetTraceStatus(traced.header, &status);
    std::printf("%u %s\n", status.state,
                status.reason ? status.reason : "<null>");
    traced.remove();
    return 0;
  });
}

// An invalid or missing value of a key that restricts the trace would leave
// the full trace in its place: the instance is not traced, says so once, and
// its status tells why. Only the first such key is told.
TEST(TraceArguments, InvalidRestrictionMeansNoTrace) {
  struct Case {
    std::string args;
    std::string fault;
    std::string warnings = "";
  };
  const Case cases[] = {
      {";traceLimit=10MB", invalid("traceLimit", "10MB", SizeWhat)},
      {";traceStart=1.5ns", invalid("traceStart", "1.5ns", TimeWhat)},
      {";traceStart=300;traceStop=200",
       invalid("traceStop", "200", "a time no earlier than traceStart")},
      {";traceDepth=0",
       invalid("traceDepth", "0", "a whole number of 1 or more")},
      {";traceScopes=core,,view",
       invalid("traceScopes", "core,,view",
               "a comma-separated list of scope patterns such as core,**/alu, "
               "none empty")},
      {";traceScopes=core, ",
       invalid("traceScopes", "core, ",
               "a comma-separated list of scope patterns such as core,**/alu, "
               "none empty")},
      {";traceLimit",
       "Missing value for key \"traceLimit\" (" + SizeWhat + ")"},
      {";traceKeep=0",
       invalid("traceKeep", "0",
               "a time above 0 such as 10us: digits and an optional unit fs, "
               "ps, ns, us, ms or s, at most 18446744073709551615fs")},
      // One buffer of 16 words, kept with a step marker at every fill.
      {";traceKeep=300;traceKeepMemory=447",
       invalid("traceKeepMemory", "447",
               "a size of at least one trace buffer, 448 bytes")},
      {";traceKeepMemory=1",
       invalid("traceKeepMemory", "1",
               "a size of at least one trace buffer, 448 bytes")},
      // Without them the run takes one file of any size, or all its pieces.
      {";traceSplit=64MB", invalid("traceSplit", "64MB", SizeWhat)},
      {";traceSplit=64M;traceSplitKeep=0",
       invalid("traceSplitKeep", "0", "a whole number of 1 or more")},
      {";traceLimit=x;traceDepth=0;fstThreads=0",
       invalid("traceDepth", "0", "a whole number of 1 or more"),
       "[TavRuntime] WARNING: Invalid value \"0\" for key \"fstThreads\" (a "
       "thread count from 1 to 64), ignoring it\n"},
  };
  for (const TraceFormat &format : traceFormats()) {
    for (const Case &c : cases) {
      SCOPED_TRACE(format.key + c.args);
      ScratchDirectory dir;
      std::string path = dir.file("args" + format.suffix);
      ChildResult run = statusRun(format.args(path) + c.args);
      std::string reason =
          c.fault + ": instance 0 of model \"ctl\" is not traced";
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_EQ(run.out,
                std::to_string(TavTraceInvalidArguments) + " " + reason + "\n");
      EXPECT_EQ(run.err, c.warnings + "[TavRuntime] ERROR: " + reason + "\n");
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
  // Untraced anyway, an instance only hears of it.
  ChildResult run = statusRun("traceLimit=10MB;traceKeepMemory=447");
  EXPECT_EQ(run.out, std::to_string(TavTraceNotRequested) + " <null>\n");
  EXPECT_EQ(run.err,
            "[TavRuntime] WARNING: " + invalid("traceLimit", "10MB", SizeWhat) +
                ", ignoring it\n[TavRuntime] WARNING: " +
                invalid("traceKeepMemory", "447",
                        "a size of at least one trace buffer, 448 bytes") +
                ", ignoring it\n");
}

// "debug" lists the new keys like every other, in byte order, after the
// warnings.
TEST(TraceArguments, DebugListsTheKeys) {
  ScratchDirectory dir;
  std::string args = "vcd;debug;traceFile=" + dir.file("t.vcd") +
                     ";traceStart=1ns;traceScope=core;traceLimit=64M";
  ChildResult run = runInChild([&] {
    TraceModelDescription model("ctl", controlTaps(), Capacity);
    tavRuntimeDeleteInstance(
        tavRuntimeAllocateInstance(&model.info, args.c_str()));
  });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "[TavRuntime] WARNING: Unknown runtime argument "
                     "\"traceScope\" (did you mean \"traceScopes\"?)\n");
  EXPECT_EQ(run.out, allocationLines(
                         0, args,
                         {"debug", "traceFile = \"" + dir.file("t.vcd") + "\"",
                          "traceLimit = \"64M\"", "traceScope = \"core\"",
                          "traceStart = \"1ns\"", "vcd"},
                         "ctl", true) +
                         deletionLine(0, "ctl", 0));
}

} // namespace
