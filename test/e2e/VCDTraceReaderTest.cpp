//===- VCDTraceReaderTest.cpp - Our VCD files read by gtkwave's tools -----===//
//
// A file is converted to FST with vcd2fst and back with fst2vcd; both
// converters parse what they read, so every signal coming back with the
// values it had shows that a reader we did not write understands our files.
//
//===----------------------------------------------------------------------===//

#include "VCDTraceReader.h"
#include "ScratchDirectory.h"
#include "VCDTraceScenario.h"

#include "gtest/gtest.h"

#include <cstdlib>
#include <string>

using namespace quorv::test;

namespace {

int run(const std::string &command) { return std::system(command.c_str()); }

/// Converts `vcd` to FST and back, and expects the same signals with the
/// same histories in both files. Returns the histories of `vcd`.
std::map<std::string, SignalHistory> expectRoundTrip(const std::string &vcd) {
  std::string fst = vcd + ".fst", back = vcd + ".back.vcd";
  EXPECT_NE(std::string(QUORV_TAV_VCD2FST), "")
      << "gtkwave's vcd2fst was not found; run scripts/install-deps.sh";
  EXPECT_EQ(run(shellQuoted(QUORV_TAV_VCD2FST) + " " + shellQuoted(vcd) + " " +
                shellQuoted(fst) + " >/dev/null"),
            0);
  EXPECT_EQ(run(shellQuoted(QUORV_TAV_FST2VCD) + " -f " + shellQuoted(fst) +
                " -o " + shellQuoted(back) + " >/dev/null"),
            0);

  std::string ourError, theirError;
  auto ours = readVCD(readWholeFile(vcd), ourError);
  auto theirs = readVCD(readWholeFile(back), theirError);
  EXPECT_EQ(ourError, "");
  EXPECT_EQ(theirError, "");
  EXPECT_EQ(ours.size(), theirs.size());
  for (const auto &[name, history] : ours) {
    SCOPED_TRACE(name);
    auto other = theirs.find(name);
    if (other == theirs.end()) {
      ADD_FAILURE() << "missing after the round trip";
      continue;
    }
    // FST has no signals without bits; a 0-bit signal comes back as one
    // bit that stays 0.
    EXPECT_EQ(other->second.width, history.width ? history.width : 1);
    EXPECT_EQ(other->second.changes, history.changes);
  }
  return ours;
}

TEST(VCDTraceReader, TracedRunSurvivesTheRoundTripThroughFST) {
  // Times of 2^63 fs and more included: the second run reaches them.
  const uint64_t timeSteps[] = {500, uint64_t(1) << 56};
  for (uint64_t timeStep : timeSteps) {
    SCOPED_TRACE(timeStep);
    ScratchDirectory dir;
    TraceModelDescription model("traced", scenarioTaps(), 16);
    std::string path = dir.file("run.vcd");
    ASSERT_EQ(traceScenario(model, path, 5, 250, timeStep, 0).exitCode, 0);
    auto histories = expectRoundTrip(path);
    ASSERT_EQ(histories.size(), 6u);
    // The clock changes at every step but every 13th.
    EXPECT_GT(histories["traced.clk"].changes.size(), 200u);
  }
}

TEST(VCDTraceReader, ExampleHostTraceSurvivesTheRoundTripThroughFST) {
  std::string host = QUORV_TAV_EXAMPLE_HOST;
  if (host.empty())
    GTEST_SKIP() << "the example host is not built";
  ScratchDirectory dir;
  std::string out = dir.file("host.out");
  ASSERT_EQ(run("cd " + shellQuoted(dir.path) + " && " + shellQuoted(host) +
                " --cycles 3000 >" + shellQuoted(out)),
            0);
  std::string vcd = dir.file("counter_0.vcd");
  EXPECT_EQ(readWholeFile(out),
            "Simulated 3000 cycles of model \"counter\" up to 6000 fs.\n"
            "VCD trace: " +
                vcd + "\n");
  auto histories = expectRoundTrip(vcd);
  EXPECT_EQ(histories.size(), 6u);
  EXPECT_EQ(histories["counter.clk"].changes.size(), 6000u);
  EXPECT_EQ(histories["counter.top.status.overflow"].changes,
            histories["counter.top.counter.carry"].changes);
}

} // namespace
