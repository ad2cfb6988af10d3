//===- FSTTraceSplitTest.cpp - An FST trace cut into pieces by size -------===//
//
// Small blocks make a run of the edge model flush many of them; a split size
// ends a piece at the step after the first block flush that takes it there.
// Each piece must be an FST file of its own, and the pieces read back and laid
// end to end the waveform of the run written as one file; with a size
// limit, the run's up to the time the limit ended it.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "EdgeRun.h"
#include "EncoderHandOff.h"
#include "ExposedFSTTraceEncoder.h"
#include "ScratchDirectory.h"
#include "StateBlock.h"
#include "Text.h"
#include "VCDTraceReader.h"

#include "gtest/gtest.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace quorv::test;
using quorv::tav::runtime::impl::TraceCoverage;

namespace {

constexpr size_t BlockBytes = 1 << 10;

/// Writes the edge run into `path` in small blocks, cut by the host after
/// step `cutAfter`.
void writeEdgeRun(const std::string &path, const TraceCoverage &coverage,
                  std::optional<uint64_t> cutAfter = std::nullopt) {
  TraceModelDescription model("edge model", edgeTaps(), 40);
  StateBlock block(model);
  ExposedFSTTraceEncoder encoder(&model.info, block.header(), path, 2,
                                 BlockBytes);
  encoder.setCoverage(coverage);
  ModelDriver driver(model, block.header(), throughEncoder(encoder));
  for (size_t tap = 0; tap < model.numTaps(); ++tap)
    driver.setValue({tap, randomWords(model.bits(tap), tap + 1000)});
  encoder.run(block.header());
  // Tap t changes every (t mod 4 + 1)-th step, in the storage too, which a
  // piece begins with.
  for (uint64_t step = 0; step < 400; ++step) {
    for (size_t tap = 0; tap < model.numTaps(); ++tap) {
      if (step % (tap % 4 + 1) != 0)
        continue;
      Change change{tap, randomWords(model.bits(tap), step * 64 + tap)};
      driver.setValue(change);
      driver.record(change);
    }
    driver.setTime(500 * (step + 1));
    encoder.step(block.header());
    if (step == cutAfter)
      encoder.split(std::nullopt);
  }
  encoder.finish(block.header());
}

/// The pieces of `path` read back as one VCD text: each must be readable,
/// and all but the first are taken from the line after their definitions.
std::string joinedPieces(const std::string &path, size_t &count) {
  std::string all;
  count = 0;
  std::string stem = path.substr(0, path.rfind('.')) + ".";
  for (uint64_t k = 1;; ++k) {
    std::string piece = stem + std::to_string(k) + ".fst";
    if (!std::filesystem::exists(piece))
      break;
    ++count;
    std::string text = fstAsVCD(QUORV_TAV_FST2VCD, piece);
    EXPECT_NE(text, "") << "fst2vcd could not read " << piece;
    size_t body = text.find("$enddefinitions $end\n");
    all += all.empty() || body == std::string::npos ? text
                                                    : text.substr(body + 21);
  }
  return all;
}

std::string waveform(const std::string &text) {
  std::string error;
  std::map<std::string, SignalHistory> histories = readVCD(text, error);
  EXPECT_EQ(error, "");
  std::string shown;
  for (const auto &[name, history] : histories) {
    shown += name;
    for (const auto &[time, value] : history.changes)
      shown += " " + std::to_string(time) + ":" + value;
    shown += "\n";
  }
  return shown;
}

TEST(FSTTraceSplit, PiecesEndAtBlockFlushesAndJoinToTheRun) {
  if (std::string(QUORV_TAV_FST2VCD).empty())
    GTEST_SKIP() << "gtkwave's fst2vcd was not found";
  ScratchDirectory dir;
  std::string fullPath = dir.file("full.fst");
  ASSERT_EQ(runInChild([&] { writeEdgeRun(fullPath, {}); }).exitCode, 0);
  std::string full = fstAsVCD(QUORV_TAV_FST2VCD, fullPath);
  for (uint64_t size : {1, 3000, 9000}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string path = dir.file("split" + std::to_string(size) + ".fst");
    TraceCoverage coverage;
    coverage.splitSize = size;
    ChildResult run = runInChild([&] { writeEdgeRun(path, coverage); });
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    size_t count = 0;
    std::string joined = joinedPieces(path, count);
    EXPECT_GE(count, 3u);
    EXPECT_EQ(waveform(joined), waveform(full));
  }
}

// The limit counts every piece: the second one ends at the first block
// flush that takes both to it, and they hold the run up to the time the
// warning names.
TEST(FSTTraceSplit, LimitCountsEveryPiece) {
  if (std::string(QUORV_TAV_FST2VCD).empty())
    GTEST_SKIP() << "gtkwave's fst2vcd was not found";
  ScratchDirectory dir;
  std::string path = dir.file("limited.fst");
  constexpr uint64_t Limit = 60000;
  TraceCoverage coverage;
  coverage.splitSize = uint64_t(1) << 30;
  coverage.sizeLimit = Limit;
  ChildResult run = runInChild([&] { writeEdgeRun(path, coverage, 200); });
  EXPECT_EQ(run.exitCode, 0);
  size_t at = run.err.find(" at time ");
  ASSERT_NE(at, std::string::npos) << run.err;
  uint64_t end = std::stoull(run.err.substr(at + 9));
  size_t count = 0;
  std::string joined = joinedPieces(path, count);
  ASSERT_EQ(count, 2u);
  uint64_t first = std::filesystem::file_size(dir.file("limited.1.fst"));
  uint64_t second = std::filesystem::file_size(dir.file("limited.2.fst"));
  EXPECT_LT(first, Limit);
  EXPECT_LT(second, Limit);
  // Past the limit by no more than the block that reached it.
  EXPECT_GE(first + second, Limit);
  EXPECT_LT(first + second, Limit + 4 * BlockBytes);
  std::string error;
  auto signals = readVCD(joined, error);
  EXPECT_EQ(error, "");
  std::string fullPath = dir.file("full.fst");
  ASSERT_EQ(runInChild([&] { writeEdgeRun(fullPath, {}); }).exitCode, 0);
  auto wholeSignals = readVCD(fstAsVCD(QUORV_TAV_FST2VCD, fullPath), error);
  ASSERT_EQ(signals.size(), wholeSignals.size());
  for (const auto &[name, history] : wholeSignals) {
    SCOPED_TRACE(name);
    auto before = history.changes;
    while (!before.empty() && before.back().first >= end)
      before.pop_back();
    EXPECT_EQ(signals[name].changes, before);
  }
}

} // namespace
