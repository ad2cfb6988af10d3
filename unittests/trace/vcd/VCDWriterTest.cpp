//===- VCDWriterTest.cpp - Header, value lines and timestamps -------------===//

#include "EncoderHandOff.h"
#include "VCDTestEncoder.h"

#include "gtest/gtest.h"

#include <cstdint>
#include <string>
#include <vector>

using namespace quorv::test;
using quorv::tav::runtime::impl::TraceBuffer;
using quorv::tav::runtime::impl::TraceCoverage;
using quorv::tav::runtime::impl::TraceStepMarker;

namespace {

// The example run of the file format: clk rises at 500 fs, then falls while
// count becomes 1 at 1000 fs; the instance is deleted at 1000 fs. Driven
// through the real hand-off so that the worker thread writes the changes.
TEST(VCDWriter, WorkedExampleMatchesGoldenFile) {
  ScratchDirectory dir;
  TraceModelDescription model("top", {{{"clk"}, 1}, {{"count"}, 4}}, 64);
  StateBlock block(model);
  TavState *header = block.header();
  ExposedVCDTraceEncoder encoder(&model.info, header, dir.file("top.vcd"),
                                 false);
  ModelDriver driver(model, header, throughEncoder(encoder));
  encoder.run(header);
  driver.record({0, {1}});
  driver.setTime(500);
  encoder.step(header);
  driver.record({0, {0}});
  driver.record({1, {1}});
  driver.setTime(1000);
  encoder.step(header);
  encoder.finish(header);

  EXPECT_EQ(readWholeFile(dir.file("top.vcd")),
            readWholeFile(QUORV_TAV_VCD_GOLDEN_DIR "/writer-example.vcd"));
}

// Each case is a model with the tested signal v (tap 0) and a 1-bit signal
// after it (tap 1), which shows that the record of v took exactly its
// length: a wrong advance would misread tap 1's record.
TEST(VCDWriter, ValueLinesOfEveryWidth) {
  struct Case {
    uint32_t bits;
    std::vector<uint64_t> initial, record;
    std::string initialLine, recordLine;
  };
  const std::string z = "0", o = "1";
  auto repeat = [](size_t n, char c) { return std::string(n, c); };
  const Case cases[] = {
      {1, {0x3}, {0xfffffffffffffffe}, "1!", "0!"},
      // Leading zeros stay; bits above the width are ignored.
      {4, {0xf1}, {0xfffffffffffffff5}, "b0001 !", "b0101 !"},
      {9, {0x1ff}, {0xfe00}, "b111111111 !", "b000000000 !"},
      {64,
       {1},
       {0x8000000000000001},
       "b" + repeat(63, '0') + "1 !",
       "b1" + repeat(62, '0') + "1 !"},
      // Bit 64 is bit 0 of the second value word.
      {65,
       {0, 1},
       {0xffffffffffffffff, 0xfffffffffffffffe},
       "b1" + repeat(64, '0') + " !",
       "b0" + repeat(64, '1') + " !"},
      {100,
       {0x8000000000000000, uint64_t(1) << 35},
       {3, 1 | (uint64_t(0xf) << 36)},
       "b1" + repeat(35, '0') + "1" + repeat(63, '0') + " !",
       "b" + repeat(35, '0') + "1" + repeat(62, '0') + "11 !"},
      // A vector value with no bits still needs a digit to be a change.
      {0, {}, {}, "b0 !", "b0 !"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bits);
    ScratchDirectory dir;
    TraceModelDescription model("m", {{{"v"}, c.bits}, {{"after"}, 1}}, 16);
    std::vector<uint64_t> records = {0};
    records.insert(records.end(), c.record.begin(), c.record.end());
    records.insert(records.end(), {1, 0});
    uint32_t size = static_cast<uint32_t>(records.size());
    std::vector<TraceBuffer> buffers;
    buffers.push_back(makeBuffer(records, 0, 0, {{size, 7, 1}}));
    EXPECT_EQ(encodeToFile(model, dir.file("w.vcd"), {{0, c.initial}, {1, {1}}},
                           std::move(buffers), 7),
              vcdHeader("m", " $var wire 1 \" after $end\n $var wire " +
                                 std::to_string(c.bits) + " ! v $end\n") +
                  c.initialLine + "\n1\"\n#0\n" + c.recordLine +
                  "\n0\"\n#7\n#7\n");
  }
}

// Model time is an unsigned count; buffers carry it as signed words, so the
// times of 2^63 fs and more arrive negative and must still be written as
// the unsigned counts they are.
TEST(VCDWriter, TimestampsAreUnsignedAndFollowTheSteps) {
  ScratchDirectory dir;
  TraceModelDescription model("m", {{{"s"}, 1}}, 16);
  std::vector<TraceBuffer> buffers;
  buffers.push_back(makeBuffer({0, 1, 0, 0, 0, 1}, 0, uint64_t(1) << 63,
                               {{2, UINT64_MAX, 1}, {4, 5, 2}, {6, 6, 1}}));
  // Handed over with no step since: it continues the same step.
  buffers.push_back(makeBuffer({0, 0}, 4, 6));
  // Two steps before its first record; equal times still get their line.
  buffers.push_back(makeBuffer({0, 1}, 6, 9, {{2, 9, 1}}));

  EXPECT_EQ(encodeToFile(model, dir.file("t.vcd"), {}, std::move(buffers),
                         UINT64_MAX),
            vcdHeader("m", " $var wire 1 ! s $end\n") +
                "0!\n"
                "#9223372036854775808\n1!\n#18446744073709551615\n0!\n#5\n"
                "1!\n#6\n"
                "0!\n"
                "#9\n1!\n#9\n"
                "#18446744073709551615\n");
}

// A broken model's buffer: the encoder keeps what came before the bad
// record, drops the rest of that buffer, says so once per encoder and goes
// on with later buffers. The buffers are exactly as long as their records,
// so a read past `size` would show up as a line of sentinel bits.
TEST(VCDWriter, MalformedRecordsAreDroppedAndReportedOnce) {
  struct Case {
    const char *what;
    std::vector<std::vector<uint64_t>> buffers;
    std::string error;
    std::string changes;
    std::vector<TraceStepMarker> markers = {{2, 10, 1}, {4, 20, 1}};
  };
  const std::string allOnes = "b1" + std::string(64, '1') + " \"\n";
  const Case cases[] = {
      {"tap out of range, then a record past the end",
       {{0, 1, 7, 0, 0, 1}, {0, 0, 1, 5}, {1, UINT64_MAX, 1}},
       "a record names tap 7 of 2",
       "#0\n1!\n#10\n"
       "#20\n0!\n" +
           allOnes},
      {"record past the end",
       {{0, 1, 1, 5}, {1, UINT64_MAX, 1}},
       "the record of tap 1 runs past the end of the buffer",
       "#0\n1!\n#10\n#20\n" + allOnes},
      // Records of other widths than the model declared put its steps
      // inside what the writer reads as one record.
      {"step marker inside a record",
       {{0, 1, 1, 5, 6, 0, 0}, {1, UINT64_MAX, 1}},
       "a step marker at word 4 falls inside the record of tap 1",
       "#0\n1!\n#10\nb0" + std::string(61, '0') + "101 \"\n#20\n" + allOnes},
      {"step marker inside the record of the first tap",
       {{0, 1, 0, 0}, {1, UINT64_MAX, 1}},
       "a step marker at word 1 falls inside the record of tap 0",
       "#0\n1!\n#20\n" + allOnes,
       {{1, 10, 1}}},
      {"step marker past the records",
       {{0, 1}, {1, UINT64_MAX, 1}},
       "a step marker at word 4 lies past the 2 word(s) handed over",
       "#0\n1!\n#10\n#20\n" + allOnes},
  };
  // Also with the first tap not traced, whose records are passed over
  // without a look at their values: the same faults are found in them, and
  // the file is the full one without the first tap's lines.
  TraceCoverage onlyB;
  onlyB.scopePatterns = {"b"};
  for (const TraceCoverage &coverage : {TraceCoverage(), onlyB}) {
    bool full = coverage.scopePatterns.empty();
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (full ? "" : ", b alone"));
      ScratchDirectory dir;
      std::string path = dir.file("bad.vcd");
      TraceModelDescription model("m", {{{"a"}, 1}, {{"b"}, 65}}, 16);
      ChildResult result = runInChild([&] {
        // The first buffer steps where the case says; later buffers start
        // at step 2, time 20.
        std::vector<TraceBuffer> buffers;
        for (size_t i = 0; i < c.buffers.size(); ++i)
          buffers.push_back(i == 0 ? makeBuffer(c.buffers[i], 0, 0, c.markers)
                                   : makeBuffer(c.buffers[i], 2, 20));
        encodeToFile(model, path, {}, std::move(buffers), 30, coverage);
      });
      EXPECT_EQ(result.exitCode, 0);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err,
                "[TavRuntime] ERROR: Malformed trace buffer for VCD "
                "trace file \"" +
                    path + "\": " + c.error +
                    "; the rest of the buffer is dropped.\n");
      std::string declarations =
          full ? " $var wire 1 ! a $end\n $var wire 65 \" b $end\n"
               : " $var wire 65 \" b $end\n";
      std::string changes = c.changes;
      for (size_t at;
           !full && (at = changes.find("1!\n")) != std::string::npos;)
        changes.erase(at, 3);
      for (size_t at;
           !full && (at = changes.find("0!\n")) != std::string::npos;)
        changes.erase(at, 3);
      EXPECT_EQ(readWholeFile(path),
                vcdHeader("m", declarations) + (full ? "0!\n" : "") + "b" +
                    std::string(65, '0') + " \"\n" + changes + "#30\n");
    }
  }
}

} // namespace
