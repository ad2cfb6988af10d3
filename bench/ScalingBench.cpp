//===- ScalingBench.cpp - Several traced instances at once ----------------===//
//
// 1, 2, 4 and 8 instances of the workload model, each on its own host
// thread and tracing to its own file, 20 000 cycles each
// ($QUORV_TAV_BENCH_CYCLES to change). Every instance has its worker, so
// n instances keep 2n threads busy. Beside them, the limit: n threads that
// each write as many ready-made bytes, in 1 MiB chunks through a 32 KiB
// stream buffer, to files of their own.
//
//===----------------------------------------------------------------------===//

#include "BenchSupport.h"
#include "Workload.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

using namespace quorv::bench;

namespace {

uint64_t cycles() { return envCount("QUORV_TAV_BENCH_CYCLES", 20000); }

/// Runs `work(path)` on one thread per path at once, per iteration, and
/// returns the bytes of all the files it wrote, which it removes.
template <typename Work>
double runConcurrently(benchmark::State &state, const std::string &stem,
                       Work work) {
  std::vector<std::string> paths;
  for (int64_t i = 0; i < state.range(0); ++i)
    paths.push_back(benchFile(stem + "-" + std::to_string(i)));
  double bytes = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (const std::string &path : paths)
      threads.emplace_back([&work, &path] { work(path); });
    for (std::thread &thread : threads)
      thread.join();
    for (const std::string &path : paths) {
      bytes += double(fileSize(path));
      std::remove(path.c_str());
    }
  }
  return bytes;
}

void BM_Instances(benchmark::State &state) {
  double bytes = runConcurrently(state, "scaling", [](const std::string &path) {
    ModelRun run(ModelRun::Mode::VCD, path);
    run.runCycles(cycles());
  });
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["aggregate_MB_per_s"] =
      benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Instances)
    ->ArgName("instances")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_WriteLimit(benchmark::State &state) {
  // As many bytes per writer as one instance's file: 20 688 per cycle.
  const uint64_t bytesPerWriter = cycles() * 20688;
  const std::string chunk(1 << 20, '1');
  double bytes =
      runConcurrently(state, "write-limit", [&](const std::string &path) {
        auto streamBuffer = std::make_unique<char[]>(32768);
        std::ofstream file;
        file.rdbuf()->pubsetbuf(streamBuffer.get(), 32768);
        file.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
        for (uint64_t at = 0; at < bytesPerWriter; at += chunk.size())
          file.write(chunk.data(), std::streamsize(std::min<uint64_t>(
                                       chunk.size(), bytesPerWriter - at)));
        file.close();
      });
  state.counters["aggregate_MB_per_s"] =
      benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteLimit)
    ->ArgName("writers")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

void summarize(const BenchResults &results) {
  auto name = [](int n) {
    return "BM_Instances/instances:" + std::to_string(n);
  };
  if (!results.has(name(1)))
    return;
  double one = results.counter(name(1), "aggregate_MB_per_s");
  for (int n : {1, 2, 4, 8}) {
    if (!results.has(name(n)))
      continue;
    double mbps = results.counter(name(n), "aggregate_MB_per_s");
    bool judged = n == 4;
    summaryRow("scaling",
               std::to_string(n) + " instances: aggregate MB/s (x one)",
               formatNumber(mbps, 0) + " (" + formatNumber(mbps / one, 2) + ")",
               judged ? ">= 3.00 x one" : "-",
               judged ? verdict(mbps / one >= 3.0) : "-");
  }
  const char *oneWriter = "BM_WriteLimit/writers:1",
             *four = "BM_WriteLimit/writers:4";
  if (results.has(oneWriter) && results.has(four)) {
    double single = results.counter(oneWriter, "aggregate_MB_per_s");
    double all = results.counter(four, "aggregate_MB_per_s");
    summaryRow(
        "scaling", "write limit, 4 writers: aggregate MB/s (x one writer)",
        formatNumber(all, 0) + " (" + formatNumber(all / single, 2) + ")", "-",
        "-");
  }
}
