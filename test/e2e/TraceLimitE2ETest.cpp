//===- TraceLimitE2ETest.cpp - The size limit of a trace file -------------===//

#include "TraceControlScenario.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

using namespace quorv::test;

namespace {

/// Where the timestamp lines of a VCD text start, after its header.
std::vector<size_t> stampStarts(const std::string &text) {
  std::vector<size_t> starts;
  size_t at = text.find("$enddefinitions $end\n") + 21;
  for (; at < text.size(); at = text.find('\n', at) + 1)
    if (text[at] == '#')
      starts.push_back(at);
  return starts;
}

/// The time of the timestamp line at `at` of `text`.
uint64_t stampTimeAt(const std::string &text, size_t at) {
  return std::stoull(text.substr(at + 1, text.find('\n', at) - at - 1));
}

struct LimitBase {
  const char *name;
  RunPlan plan;
  /// Also every byte count within the steps whose records were swapped out
  /// in the middle.
  bool everyByteAcrossSwaps;
  /// The window closes before the last step.
  bool closesEarly = false;
};

// The file keeps whole steps (a timestamp line and the lines up to the
// next one) for as long as they fit: it is the full file cut right before
// the first timestamp line whose step would take it past the limit, or
// after a header that alone is larger. A step whose records were swapped
// out in the middle is cut back as a whole, also when the part that fits
// was written before; and the final line at deletion counts as any other.
// The warning comes once, with the time of the first step left out; after
// a flush the host sees the trace complete once the limit is reached.
TEST(TraceLimit, WholeStepsAtExactByteCounts) {
  const LimitBase bases[] = {
      {"full", {""}, true},
      {"window", {";traceStart=195;traceStop=450"}, false, true},
      {"switched", {"", {{12, false}, {16, true}}}, false},
  };
  TraceFormat vcd{"vcd", ".vcd"};
  ScratchDirectory dir;
  std::vector<StepPlace> places =
      stepPlaces(tracedRun(vcd, dir.file("places.vcd"), {""}));
  for (const LimitBase &base : bases) {
    SCOPED_TRACE(base.name);
    std::string basePath = dir.file(std::string(base.name) + ".vcd");
    ASSERT_EQ(tracedRun(vcd, basePath, base.plan).exitCode, 0);
    std::string whole = readWholeFile(basePath);
    std::vector<size_t> stamps = stampStarts(whole);
    size_t headerEnd = whole.find("$enddefinitions $end\n") + 21;
    size_t finalLine = stamps.back();
    std::set<uint64_t> limits = {0,
                                 headerEnd - 1,
                                 headerEnd,
                                 headerEnd + 1,
                                 whole.size() - 1,
                                 whole.size(),
                                 whole.size() + 1,
                                 1024};
    for (size_t i = 0; i < stamps.size(); i += 5)
      for (size_t at : {stamps[i] - 1, stamps[i], stamps[i] + 1})
        limits.insert(at);
    if (base.everyByteAcrossSwaps) {
      // The records of step k follow the timestamp line of step k - 1.
      unsigned covered = 0;
      for (uint64_t step = 30; step < Steps && covered < 3; ++step) {
        if (places[step] != StepPlace::AcrossASwap)
          continue;
        size_t from = whole.find("\n" + stampLine(timeOf(step - 1)) + "\n");
        ASSERT_NE(from, std::string::npos);
        size_t to = whole.find("\n#", from + 1);
        for (size_t at = from; at <= to + 2; ++at)
          limits.insert(at);
        ++covered;
      }
      EXPECT_EQ(covered, 3u);
    }
    for (uint64_t limit : limits) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      size_t kept = headerEnd;
      for (size_t at : stamps)
        if (at <= limit)
          kept = at;
      if (limit >= whole.size())
        kept = whole.size();
      std::string path = dir.file("limited.vcd");
      RunPlan plan = base.plan;
      plan.args += ";traceLimit=" +
                   (limit == 1024 ? std::string("1K") : std::to_string(limit));
      plan.flushAtEnd = true;
      plan.statusAfter[Steps - 1] = kept < finalLine || base.closesEarly
                                        ? TavTraceComplete
                                        : TavTraceWriting;
      ChildResult run = tracedRun(vcd, path, plan);
      EXPECT_EQ(run.exitCode, 0);
      std::string warning;
      if (kept < whole.size()) {
        size_t next = *std::lower_bound(stamps.begin(), stamps.end(), kept);
        warning = "[TavRuntime] WARNING: Trace file \"" + path +
                  "\" reached its size limit of " + std::to_string(limit) +
                  " bytes at time " + std::to_string(stampTimeAt(whole, next)) +
                  "; the rest of the run is not traced.\n";
      }
      EXPECT_EQ(run.err, warning);
      std::string text = readWholeFile(path);
      EXPECT_EQ(text.size(), kept);
      EXPECT_EQ(firstDifference(text, whole.substr(0, kept)), "");
    }
  }
}

} // namespace
