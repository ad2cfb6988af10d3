//===- FSTProcessE2ETest.cpp - What the FST writers of a process share ----===//
//
// All FST writers of a process pack their blocks with one pool of helper
// threads, at most one fewer than the cores, whatever `fstThreads` asks
// for; the helpers end with the last writer. And writers made at the same
// moment on several threads each write their own header, date included.
// Every run is a child of its own, whose threads the test counts.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "ModelDriver.h"
#include "ScratchDirectory.h"
#include "Text.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

using namespace quorv::test;

namespace {

/// Whether `header` is a $date section as the FST writer's own clock gives
/// it: "$date", a tab and a date such as "Mon Jan  4 09:23:53 2027", a
/// newline, perhaps an empty line, and "$end".
bool isDateSection(const std::string &header) {
  const std::string start = "$date\n\t";
  // "Www Mmm dd hh:mm:ss yyyy"
  const size_t DateSize = 24;
  if (header.compare(0, start.size(), start) != 0 ||
      header.size() < start.size() + DateSize)
    return false;
  std::string date = header.substr(start.size(), DateSize);
  std::string rest = header.substr(start.size() + DateSize);
  auto isName = [&date](size_t at, const std::string &names) {
    size_t found = names.find(date.substr(at, 3));
    return found != std::string::npos && found % 3 == 0;
  };
  auto isDigits = [&date](size_t at, size_t count) {
    for (size_t i = at; i < at + count; ++i)
      if (date[i] < '0' || date[i] > '9')
        return false;
    return true;
  };
  auto isAt = [&date](size_t at, char c) { return date[at] == c; };
  return isName(0, "MonTueWedThuFriSatSun") && isAt(3, ' ') &&
         isName(4, "JanFebMarAprMayJunJulAugSepOctNovDec") && isAt(7, ' ') &&
         (isAt(8, ' ') || (date[8] >= '1' && date[8] <= '3')) &&
         isDigits(9, 1) && isAt(10, ' ') && isDigits(11, 2) && isAt(13, ':') &&
         isDigits(14, 2) && isAt(16, ':') && isDigits(17, 2) && isAt(19, ' ') &&
         isDigits(20, 4) && (rest == "\n$end\n" || rest == "\n\n$end\n");
}

/// The helpers of the pool at most: one fewer than the cores the process
/// may run on, at least 1.
uint32_t mostHelpers() {
  cpu_set_t cores;
  uint32_t count = sched_getaffinity(0, sizeof(cores), &cores) == 0
                       ? uint32_t(CPU_COUNT(&cores))
                       : std::thread::hardware_concurrency();
  return std::max(count, 2u) - 1;
}

/// Enough signals that a block has work for every helper there may be: a
/// lane takes eight at once.
std::vector<TapSpec> manyTaps() {
  std::vector<TapSpec> taps;
  for (uint32_t i = 0; i < 8 * 65; ++i)
    taps.push_back({{"s" + std::to_string(i)}, i % 3 == 0 ? 70u : 1u});
  return taps;
}

void runSteps(TracedModel &traced, const TraceModelDescription &model,
              uint64_t first, uint64_t count) {
  for (uint64_t step = first; step < first + count; ++step) {
    for (size_t tap = 0; tap < model.numTaps(); ++tap) {
      uint64_t words[2] = {(step + tap) & 1 ? ~step : step, step & 1};
      traced.record(tap, words,
                    TraceModelDescription::valueWords(model.bits(tap)));
    }
    traced.setTime(10 * (step + 1));
    traced.eval();
  }
}

// Forty writers that each ask for 64 threads flush blocks of work for many:
// the process holds their workers and one pool of helpers, capped by the
// cores, and no thread of them once the last writer is gone. Every file
// holds the same waveform.
TEST(FSTProcess, WritersShareOneCappedPoolOfHelpers) {
  constexpr unsigned Writers = 40;
  ScratchDirectory dir;
  TraceModelDescription model("many", manyTaps(), 256);
  ChildResult result = runInChild([&] {
    size_t before = threadCount();
    std::vector<std::unique_ptr<TracedModel>> writers;
    for (unsigned i = 0; i < Writers; ++i) {
      std::string args =
          "fst;fstThreads=64;traceFile=" + dir.file(std::to_string(i) + ".fst");
      writers.push_back(std::make_unique<TracedModel>(model, args.c_str()));
      writers.back()->initialized();
    }
    // The second flush returns once the block the first one began is
    // written, by the worker and the helpers it found.
    size_t most = 0;
    for (std::unique_ptr<TracedModel> &writer : writers) {
      runSteps(*writer, model, 0, 20);
      tavRuntimeFlushTrace(writer->header);
      runSteps(*writer, model, 20, 20);
      tavRuntimeFlushTrace(writer->header);
      most = std::max(most, threadCount());
    }
    for (std::unique_ptr<TracedModel> &writer : writers)
      writer->remove();
    std::printf("%zu %zu\n", most - before, threadCount() - before);
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  // A sanitizer may start threads of its own meanwhile.
  size_t own = QUORV_TAV_SANITIZED ? 2 : 0, most = 0, after = 0;
  ASSERT_EQ(std::sscanf(result.out.c_str(), "%zu %zu", &most, &after), 2);
  EXPECT_GE(most, Writers + mostHelpers());
  EXPECT_LE(most, Writers + mostHelpers() + own);
  EXPECT_LE(after, own);
  std::string expected = fstAsVCD(QUORV_TAV_FST2VCD, dir.file("0.fst"));
  size_t date = expected.find("$date");
  ASSERT_NE(date, std::string::npos);
  expected.erase(0, expected.find("$end\n", date));
  for (unsigned i = 1; i < Writers; ++i) {
    SCOPED_TRACE("writer " + std::to_string(i));
    std::string text =
        fstAsVCD(QUORV_TAV_FST2VCD, dir.file(std::to_string(i) + ".fst"));
    text.erase(0, text.find("$end\n", text.find("$date")));
    EXPECT_EQ(firstDifference(text, expected), "");
  }
}

// The header's date is taken where eight writers are made at the same
// moment: each file carries a whole one of its own. (Under
// ThreadSanitizer, time functions that share a buffer fail the run.)
TEST(FSTProcess, WritersMadeAtOnceEachDateTheirFile) {
  constexpr unsigned Writers = 8;
  ScratchDirectory dir;
  TraceModelDescription model("dated", {{{"clk"}, 1}, {{"count"}, 8}}, 16);
  ChildResult result = runInChild([&] {
    std::atomic<unsigned> ready{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < Writers; ++i)
      threads.emplace_back([&, i] {
        std::string args =
            "fst;traceFile=" + dir.file(std::to_string(i) + ".fst");
        TracedModel traced(model, args.c_str());
        ++ready;
        while (ready < Writers)
          std::this_thread::yield();
        traced.initialized();
        runSteps(traced, model, 0, 10);
        traced.remove();
      });
    for (std::thread &thread : threads)
      thread.join();
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out + result.err, "");
  for (unsigned i = 0; i < Writers; ++i) {
    SCOPED_TRACE("writer " + std::to_string(i));
    std::string text =
        fstAsVCD(QUORV_TAV_FST2VCD, dir.file(std::to_string(i) + ".fst"));
    size_t date = text.find("$date");
    ASSERT_NE(date, std::string::npos) << text;
    std::string header =
        text.substr(date, text.find("$end\n", date) + 5 - date);
    EXPECT_TRUE(isDateSection(header)) << header;
  }
}

} // namespace
