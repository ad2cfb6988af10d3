//===- FSTBlockFlushTest.cpp - Our block flush against the library's ------===//
//
// The same run is written by an encoder whose blocks the writer library
// flushes with its own loop and by encoders whose blocks FSTBlockPacker
// flushes on 1, 2, 4 and 8 threads; the files must be equal byte for byte.
// Small blocks make every run flush many of them, through the worker, and
// the last at closing.
//
//===----------------------------------------------------------------------===//

#include "EdgeRun.h"
#include "EncoderHandOff.h"
#include "ExposedFSTTraceEncoder.h"
#include "ScratchDirectory.h"
#include "StateBlock.h"
#include "Text.h"
#include "VCDTraceReader.h"

#include "gtest/gtest.h"

#include <string>

using namespace quorv::test;

namespace {

/// The file without the date of its writing (bytes 202 to 320 of the
/// header block).
std::string withoutDate(std::string fst) {
  if (fst.size() >= 321)
    fst.replace(202, 119, 119, '\0');
  return fst;
}

/// The file of the edge run, flushed on `threads` threads (0: the library's
/// loop) in blocks of `blockSize` bytes, without its date.
std::string writeEdgeRun(const std::string &path, uint32_t threads,
                         size_t blockSize, uint64_t timeStep) {
  TraceModelDescription model("edge model", edgeTaps(), 40);
  StateBlock block(model);
  ExposedFSTTraceEncoder encoder(&model.info, block.header(), path, threads,
                                 blockSize);
  ModelDriver driver(model, block.header(), throughEncoder(encoder));
  EdgeStimulus stimulus(model);
  stimulus.start(driver);
  encoder.run(block.header());
  uint64_t time = 0;
  for (uint64_t step = 0; step < 400; ++step) {
    for (unsigned n = stimulus.step(driver, step); n > 0; --n) {
      time += timeStep;
      driver.setTime(time);
      encoder.step(block.header());
    }
  }
  encoder.finish(block.header());
  return withoutDate(readWholeFile(path));
}

/// Value change blocks of an FST file: blocks of type 8 (value changes with
/// the second alias encoding), each a type byte and a big-endian length.
int countValueChangeBlocks(const std::string &fst) {
  int blocks = 0;
  for (size_t at = 0; at + 9 <= fst.size();) {
    uint64_t length = 0;
    for (size_t i = 1; i <= 8; ++i)
      length = length << 8 | static_cast<unsigned char>(fst[at + i]);
    blocks += fst[at] == 8;
    at += 1 + length;
  }
  return blocks;
}

TEST(FSTBlockFlush, SameFileAsTheWriterLibrarysFlush) {
  // From 2^56 fs per step the times pass 2^63 within the run.
  for (uint64_t timeStep : {uint64_t(500), uint64_t(1) << 56}) {
    for (size_t blockSize : {size_t(1) << 10, size_t(24) << 10}) {
      SCOPED_TRACE("time step " + std::to_string(timeStep) + ", blocks of " +
                   std::to_string(blockSize));
      ScratchDirectory dir;
      std::string expected =
          writeEdgeRun(dir.file("library.fst"), 0, blockSize, timeStep);
      EXPECT_GT(countValueChangeBlocks(expected), 5);
      for (uint32_t threads : {1u, 2u, 4u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " thread(s)");
        std::string actual =
            writeEdgeRun(dir.file(std::to_string(threads) + ".fst"), threads,
                         blockSize, timeStep);
        ASSERT_EQ(actual.size(), expected.size());
        EXPECT_TRUE(actual == expected) << firstDifference(actual, expected);
      }
    }
  }
}

// A file of many blocks reads back as the one of a single block, whose
// waveform is that of our VCD file (FSTTrace.SameWaveformAsTheVCDOfTheSameRun):
// every signal has the same changes at the same times. (The order of the
// changes of one time may differ, as fst2vcd walks the blocks.)
TEST(FSTBlockFlush, ManyBlocksReadBackAsOne) {
  ASSERT_NE(std::string(QUORV_TAV_FST2VCD), "")
      << "gtkwave's fst2vcd was not found; run scripts/install-deps.sh";
  ScratchDirectory dir;
  std::string many = dir.file("many.fst"), one = dir.file("one.fst");
  uint64_t timeStep = uint64_t(1) << 56;
  ASSERT_GT(countValueChangeBlocks(writeEdgeRun(many, 4, 1 << 10, timeStep)),
            5);
  ASSERT_EQ(countValueChangeBlocks(writeEdgeRun(one, 4, 0, timeStep)), 1);
  std::string manyError, oneError;
  auto manySignals = readVCD(fstAsVCD(QUORV_TAV_FST2VCD, many), manyError);
  auto oneSignals = readVCD(fstAsVCD(QUORV_TAV_FST2VCD, one), oneError);
  ASSERT_EQ(manyError, "");
  ASSERT_EQ(oneError, "");
  EXPECT_EQ(oneSignals.size(), 14u);
  EXPECT_GT(oneSignals["edge_model.core.huge"].changes.size(), 50u);
  EXPECT_EQ(manySignals.size(), oneSignals.size());
  for (const auto &[name, history] : oneSignals) {
    SCOPED_TRACE(name);
    EXPECT_EQ(manySignals[name].width, history.width);
    EXPECT_EQ(manySignals[name].changes, history.changes);
  }
}

} // namespace
