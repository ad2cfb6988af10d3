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

void BM_Instances(benchmark::State &state) {
  size_t count = size_t(state.range(0));
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i)
    paths.push_back(benchFile("scaling-" + std::to_string(i)));
  double bytes = 0;
  for (auto _ : state) {
    std::vector<std::thread> hosts;
    for (const std::string &path : paths)
      hosts.emplace_back([&path] {
        ModelRun run(ModelRun::Mode::VCD, path);
        run.runCycles(cycles());
      });
    for (std::thread &host : hosts)
      host.join();
    for (const std::string &path : paths) {
      bytes += double(fileSize(path));
      std::remove(path.c_str());
    }
  }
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
  size_t count = size_t(state.range(0));
  // As many bytes per writer as one instance's file: 20 688 per cycle.
  const uint64_t bytesPerWriter = cycles() * 20688;
  const std::string chunk(1 << 20, '1');
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i)
    paths.push_back(benchFile("write-limit-" + std::to_string(i)));
  double bytes = 0;
  for (auto _ : state) {
    std::vector<std::thread> writers;
    for (const std::string &path : paths)
      writers.emplace_back([&] {
        auto streamBuffer = std::make_unique<char[]>(32768);
        std::ofstream file;
        file.rdbuf()->pubsetbuf(streamBuffer.get(), 32768);
        file.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
        for (uint64_t at = 0; at < bytesPerWriter; at += chunk.size())
          file.write(chunk.data(), std::streamsize(std::min<uint64_t>(
                                       chunk.size(), bytesPerWriter - at)));
        file.close();
      });
    for (std::thread &writer : writers)
      writer.join();
    for (const std::string &path : paths) {
      bytes += double(fileSize(path));
      std::remove(path.c_str());
    }
  }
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
