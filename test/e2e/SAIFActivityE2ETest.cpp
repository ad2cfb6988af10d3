//===- SAIFActivityE2ETest.cpp - SAIF files against the VCD of a run ------===//
//
// Runs of the control scenario (TraceControlScenario.h) traced to SAIF and,
// the same run, to VCD: the counts of every bit in the SAIF file must be
// those computed from the VCD file on their own (SAIFActivity.h), over the
// whole run, windows, scope selections, the host's switch, a flush and each
// end of a run.
//
//===----------------------------------------------------------------------===//

#include "SAIFActivity.h"
#include "TraceControlScenario.h"

#include "gtest/gtest.h"

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace quorv::test;

namespace {

const TraceFormat VCDFormat = {"vcd", ".vcd"};
const TraceFormat SAIFFormat = {"saif", ".saif"};

struct ActivityCase {
  std::string name;
  RunPlan plan;
  /// Where the stretch starts, when the VCD file does not say it: at
  /// initialisation, or where a window opens while the switch is off.
  std::optional<uint64_t> start = 0;
  /// The file after the flush, not the one at the end.
  bool atFlush = false;
};

/// Runs `c` to both formats and compares the files.
void expectSameActivity(const ScratchDirectory &dir, const ActivityCase &c) {
  SCOPED_TRACE(c.name);
  std::string vcd = dir.file("run.vcd"), saif = dir.file("run.saif");
  ChildResult vcdRun = tracedRun(VCDFormat, vcd, c.plan);
  ChildResult saifRun = tracedRun(SAIFFormat, saif, c.plan);
  bool fatal = c.plan.end == RunEnd::Fatal;
  EXPECT_EQ(vcdRun.exitCode, fatal ? -1 : 0);
  EXPECT_EQ(saifRun.exitCode, fatal ? -1 : 0);
  if (!fatal) {
    EXPECT_EQ(saifRun.err, "");
  }
  std::string suffix = c.atFlush ? ".flushed" : "";
  std::string error;
  Activity written = readSAIF(readWholeFile(saif + suffix), error);
  EXPECT_EQ(error, "");
  Activity expected = activityFromVCD(readWholeFile(vcd + suffix), c.start);
  EXPECT_FALSE(expected.bits.empty());
  EXPECT_EQ(show(written), show(expected));
}

// The whole run, ended by deletion, by exit() and by another instance's
// fatal error (where the file ends at the latest step the worker saw), and
// written at a flush and then at the end.
TEST(SAIFActivity, WholeRunAndItsEnds) {
  ScratchDirectory dir;
  const ActivityCase cases[] = {
      {"deleted", {""}},
      {"exit", {"", {}, {}, Steps, 0, false, RunEnd::Exit}},
      {"fatal error", {"", {}, {}, Steps, 0, false, RunEnd::Fatal}},
      {"from a later time at initialisation", {"", {}, {}, Steps, 400}, 400},
      {"at a flush",
       {"", {}, {}, Steps, 0, false, RunEnd::Delete, 30},
       0,
       true},
      {"after a flush", {"", {}, {}, Steps, 0, false, RunEnd::Delete, 30}},
  };
  for (const ActivityCase &c : cases)
    expectSameActivity(dir, c);
}

// Windows opening and closing at steps first in a buffer, in mid-buffer
// and across a swap (as in the window tests), one never reached, and one
// that the window's close ends.
TEST(SAIFActivity, Windows) {
  ScratchDirectory dir;
  std::vector<ActivityCase> cases;
  for (uint64_t open = 20; open < 32; ++open) {
    uint64_t close = open + 2 + open % 7;
    uint64_t stop = timeOf(close - 1) + (open % 2 ? 5 : 0);
    uint64_t start = timeOf(open) - (open % 3 ? 0 : 4);
    cases.push_back(
        {"window " + std::to_string(start) + " to " + std::to_string(stop),
         {";traceStart=" + std::to_string(start) +
          ";traceStop=" + std::to_string(stop)},
         std::nullopt});
  }
  for (const ActivityCase &c : cases)
    expectSameActivity(dir, c);
  // Never opened: nothing of the run, every bit still listed.
  std::string saif = dir.file("never.saif");
  ASSERT_EQ(tracedRun(SAIFFormat, saif, {";traceStart=1s"}).exitCode, 0);
  std::string error;
  Activity never = readSAIF(readWholeFile(saif), error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(never.duration, 0u);
  EXPECT_EQ(never.bits.size(), 1u + 8 + 8 + 64 + 65 + 4 + 100);
  for (const auto &[path, bit] : never.bits)
    EXPECT_EQ(bit, BitActivity()) << path;
}

// Only the selected names are listed, with the counts of the full run.
TEST(SAIFActivity, ScopeSelection) {
  ScratchDirectory dir;
  const ActivityCase cases[] = {
      {"scopes", {";traceScopes=core"}},
      {"depth", {";traceDepth=2"}},
      {"pattern", {";traceScopes=**/alu,clk"}},
  };
  for (const ActivityCase &c : cases)
    expectSameActivity(dir, c);
}

// The time switched off is unknown; switched on, each bit that differs
// from its last known value toggles once; inside a window too.
TEST(SAIFActivity, HostSwitch) {
  ScratchDirectory dir;
  const ActivityCase cases[] = {
      {"off and on", {"", {{25, false}, {29, true}}}},
      {"many times, ending off",
       {"", {{3, false}, {7, true}, {12, false}, {13, true}, {40, false}}}},
      {"off at the first step and the last",
       {"", {{0, false}, {1, true}, {Steps - 1, false}}}},
      {"inside a window, which closes while off",
       {";traceStart=200;traceStop=400",
        {{10, false}, {25, true}, {30, false}, {33, true}, {36, false}}},
       timeOf(19)},
      {"on before the window opens",
       {";traceStart=200", {{10, false}, {15, true}}},
       std::nullopt},
  };
  for (const ActivityCase &c : cases)
    expectSameActivity(dir, c);
}

} // namespace

namespace {

// Every way the trace-end host ends its run (TraceEndHost.cpp) leaves the
// SAIF file of the clean run, with small buffers that swap hundreds of
// times and large ones that leave most of the run queued or lent: the
// deletion after a flush, a return from main, exit() (also while another
// thread deletes the instance), a deletion after the exit handler, a trace
// started after it, and a fatal error (also inside the exit handler), whose
// file ends at the last step handed over, as the clean run's does.
TEST(SAIFActivity, EveryEndOfTheTraceEndHost) {
  const char *ends[] = {"flush-delete",  "return",        "exit",
                        "exit-deleting", "static-delete", "late-handler",
                        "fatal",         "exit-fatal"};
  const TraceFormat saif = {"saif", ".saif"};
  for (uint64_t capacity : {uint64_t(40), uint64_t(1) << 20}) {
    ScratchDirectory dir;
    std::string reference = dir.file("clean.saif");
    ChildResult clean =
        runTraceEndHost("delete", saif.args(reference), capacity, 500);
    ASSERT_EQ(clean.exitCode, 0) << clean.err;
    std::string expected = traceText(saif, reference);
    std::string error;
    readSAIF(readWholeFile(reference), error);
    ASSERT_EQ(error, "");
    for (std::string end : ends) {
      SCOPED_TRACE(end + " capacity " + std::to_string(capacity));
      std::string path = dir.file(end + ".saif");
      ChildResult result = runTraceEndHost(end, saif.args(path), capacity, 500);
      bool fatal = end.find("fatal") != std::string::npos;
      if (fatal)
        EXPECT_EQ(result.signal, SIGABRT);
      else
        EXPECT_EQ(result.exitCode, 0);
      EXPECT_EQ(firstDifference(traceText(saif, path), expected), "");
      if (end == "late-handler") {
        EXPECT_EQ(firstDifference(traceText(saif, path + ".late"), expected),
                  "");
      }
    }
  }
}

} // namespace
