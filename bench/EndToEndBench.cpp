//===- EndToEndBench.cpp - A whole traced run against its writing ---------===//
//
// The workload model from allocation to deletion, 100 000 cycles
// ($QUORV_TAV_BENCH_CYCLES to change), traced to a VCD file and untraced.
// The worker's CPU time is the process's CPU time less the simulation
// thread's, taken across the whole life of the instance (its worker is
// joined at deletion): that is the time the worker needs to encode and
// write the file. A run whose simulation and writing overlap takes barely
// longer than that.
//
//===----------------------------------------------------------------------===//

#include "BenchSupport.h"
#include "Workload.h"

#include <cstdio>

using namespace quorv::bench;

namespace {

uint64_t cycles() { return envCount("QUORV_TAV_BENCH_CYCLES", 100000); }

void runEndToEnd(benchmark::State &state, ModelRun::Mode mode) {
  std::string path = benchFile("end-to-end");
  double wall = 0, worker = 0, bytes = 0;
  for (auto _ : state) {
    double wall0 = wallSeconds(), process0 = processCpuSeconds(),
           thread0 = threadCpuSeconds();
    {
      ModelRun run(mode, path);
      run.runCycles(cycles());
    }
    double thread = threadCpuSeconds() - thread0;
    wall += wallSeconds() - wall0;
    worker += processCpuSeconds() - process0 - thread;
    bytes += double(fileSize(path));
    std::remove(path.c_str());
  }
  double n = double(state.iterations());
  state.counters["wall_s"] = wall / n;
  state.counters["worker_cpu_s"] = worker / n;
  state.counters["file_MB"] = bytes / n / 1e6;
  state.counters["MB_per_s"] = bytes / wall / 1e6;
}

void BM_EndToEndUntraced(benchmark::State &state) {
  runEndToEnd(state, ModelRun::Mode::Untraced);
}
void BM_EndToEndVCD(benchmark::State &state) {
  runEndToEnd(state, ModelRun::Mode::VCD);
}
BENCHMARK(BM_EndToEndUntraced)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndToEndVCD)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

void summarize(const BenchResults &results) {
  const char *traced = "BM_EndToEndVCD", *untraced = "BM_EndToEndUntraced";
  if (!results.has(traced))
    return;
  double wall = results.counter(traced, "wall_s");
  double worker = results.counter(traced, "worker_cpu_s");
  std::string run = std::to_string(cycles()) + " cycles";
  summaryRow("end to end", "VCD MB/s of the run (" + run + ")",
             formatNumber(results.counter(traced, "MB_per_s"), 0), "-", "-");
  if (results.has(untraced))
    summaryRow("end to end", "wall time traced / untraced",
               formatNumber(wall / results.counter(untraced, "wall_s"), 1) +
                   " (" + formatNumber(wall, 3) + " s vs " +
                   formatNumber(results.counter(untraced, "wall_s"), 3) + " s)",
               "-", "-");
  double ratio = wall / worker;
  summaryRow("end to end", "wall time traced / worker CPU time",
             formatNumber(ratio, 2) + " (" + formatNumber(worker, 3) +
                 " s of writing)",
             "<= 1.10", verdict(ratio <= 1.1));
}
