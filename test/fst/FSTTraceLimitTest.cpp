//===- FSTTraceLimitTest.cpp - An FST file that reaches its size limit ----===//
//
// Small blocks make the edge run flush many of them; a size limit stops the
// file at the first block flush that takes it to the limit or past: the
// file is closed there, readable, and holds the blocks of the full run up
// to that one.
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

#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace quorv::test;
using quorv::tav::runtime::impl::TraceCoverage;

namespace {

constexpr size_t BlockBytes = 1 << 10;

/// Writes the edge run into `path` in small blocks, under `limit`; returns
/// 0, or 3 when the trace's state at the end was not `complete`.
int writeEdgeRun(const std::string &path, std::optional<uint64_t> limit,
                 bool complete) {
  TraceModelDescription model("edge model", edgeTaps(), 40);
  StateBlock block(model);
  ExposedFSTTraceEncoder encoder(&model.info, block.header(), path, 2,
                                 BlockBytes);
  TraceCoverage coverage;
  coverage.sizeLimit = limit;
  encoder.setCoverage(coverage);
  ModelDriver driver(model, block.header(), throughEncoder(encoder));
  EdgeStimulus stimulus(model);
  stimulus.start(driver);
  encoder.run(block.header());
  uint64_t time = 0;
  for (uint64_t step = 0; step < 400; ++step) {
    for (unsigned n = stimulus.step(driver, step); n > 0; --n) {
      time += 500;
      driver.setTime(time);
      encoder.step(block.header());
    }
  }
  encoder.flush(block.header());
  bool completed = encoder.wasCompletedEarly();
  encoder.finish(block.header());
  return completed == complete ? 0 : 3;
}

/// The value change blocks of an FST file (type 8), as offset and length
/// of each, its type byte included.
std::vector<std::pair<size_t, size_t>>
valueChangeBlocks(const std::string &fst) {
  std::vector<std::pair<size_t, size_t>> blocks;
  for (size_t at = 0; at + 9 <= fst.size();) {
    uint64_t length = 0;
    for (size_t i = 1; i <= 8; ++i)
      length = length << 8 | static_cast<unsigned char>(fst[at + i]);
    if (fst[at] == 8)
      blocks.emplace_back(at, 1 + length);
    at += 1 + length;
  }
  return blocks;
}

TEST(FSTTraceLimit, StopsAtTheFirstBlockFlushThatReachesIt) {
  ScratchDirectory dir;
  std::string fullPath = dir.file("full.fst");
  ChildResult full =
      runInChild([&] { return writeEdgeRun(fullPath, std::nullopt, false); });
  ASSERT_EQ(full.exitCode, 0);
  std::string whole = readWholeFile(fullPath);
  auto blocks = valueChangeBlocks(whole);
  ASSERT_GT(blocks.size(), 6u);
  std::string error;
  auto wholeSignals = readVCD(fstAsVCD(QUORV_TAV_FST2VCD, fullPath), error);
  ASSERT_EQ(error, "");
  // (Past the first block: it ends within time 0, which holds the initial
  // values and the first changes.)
  // A limit of 0 bytes, which every file passes, stops the file at its
  // first block, as at the VCD writer's.
  std::vector<std::pair<size_t, size_t>> limits = {{0, 0}};
  for (size_t reaching : {size_t(1), size_t(3), blocks.size() - 3}) {
    // The limit is the end of block `reaching`, or a byte before it.
    for (size_t before : {0, 1})
      limits.emplace_back(reaching, blocks[reaching].first +
                                        blocks[reaching].second - before);
  }
  for (auto [reaching, limit] : limits) {
    {
      SCOPED_TRACE("limit " + std::to_string(limit));
      std::string path = dir.file("limited.fst");
      ChildResult run =
          runInChild([&] { return writeEdgeRun(path, limit, true); });
      EXPECT_EQ(run.exitCode, 0);
      std::string limited = readWholeFile(path);
      auto kept = valueChangeBlocks(limited);
      ASSERT_EQ(kept.size(), reaching + 1);
      for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(limited.substr(kept[i].first, kept[i].second),
                  whole.substr(blocks[i].first, blocks[i].second));
      // The first time left out: the one at which the block was flushed.
      std::string time = run.err.substr(run.err.find(" at time ") + 9);
      time = time.substr(0, time.find(';'));
      EXPECT_EQ(run.err, "[TavRuntime] WARNING: Trace file \"" + path +
                             "\" reached its size limit of " +
                             std::to_string(limit) + " bytes at time " + time +
                             "; the rest of the run is not traced.\n");
      std::string error;
      auto signals = readVCD(fstAsVCD(QUORV_TAV_FST2VCD, path), error);
      EXPECT_EQ(error, "");
      ASSERT_EQ(signals.size(), wholeSignals.size());
      // The first block ends within time 0, whose changes the file holds.
      if (reaching == 0)
        continue;
      for (const auto &[name, history] : wholeSignals) {
        SCOPED_TRACE(name);
        auto before = history.changes;
        while (!before.empty() && before.back().first >= std::stoull(time))
          before.pop_back();
        EXPECT_EQ(signals[name].changes, before);
      }
    }
  }
}

} // namespace
