//===- TraceArgumentsE2ETest.cpp - The trace keys at allocation -----------===//

#include "DebugLines.h"
#include "TraceControlScenario.h"

#include "gtest/gtest.h"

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
// about once at allocation and kept; an invalid value is warned about and
// its key does nothing; keys of the model compiler's own stay silent.
TEST(TraceArguments, WarnedAboutAtAllocation) {
  const ArgumentCase cases[] = {
      {";tracestart=300",
       {"Unknown runtime argument \"tracestart\" (did you "
        "mean \"traceStart\"?)"}},
      {";traceLimt=1K;myCompilerKey=3;vcdd",
       {"Unknown runtime argument \"traceLimt\" (did you mean "
        "\"traceLimit\"?)",
        "Unknown runtime argument \"vcdd\" (did you mean \"vcd\"?)"}},
      {";traceStart=3xs",
       {"Invalid value \"3xs\" for key \"traceStart\" (" + TimeWhat +
        "), ignoring it"}},
      {";traceStart=300;traceStop=200",
       {"Invalid value \"200\" for key \"traceStop\" (a time no earlier than "
        "traceStart), ignoring it"},
       {{timeOf(29), std::nullopt}}},
      {";traceDepth=0",
       {"Invalid value \"0\" for key \"traceDepth\" (a whole number of 1 or "
        "more), ignoring it"}},
      {";traceScopes=core,,view",
       {"Invalid value \"core,,view\" for key \"traceScopes\" (a "
        "comma-separated list of scope patterns such as core,**/alu, none "
        "empty), ignoring it"}},
      {";traceLimit",
       {"Missing value for key \"traceLimit\" (a size such as 64M: digits and "
        "an optional suffix K, M or G, at most 18446744073709551615 bytes), "
        "ignoring it"}},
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
