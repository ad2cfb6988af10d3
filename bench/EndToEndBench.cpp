//===- EndToEndBench.cpp - A whole traced run against its writing ---------===//
//
// The workload model from allocation to deletion, 100 000 cycles
// ($QUORV_TAV_BENCH_CYCLES to change), traced to a VCD file, untraced, with
// the discarding encoder, and traced through a window of 1 % of the run.
// The worker's CPU time is the process's CPU time less the simulation
// thread's, taken across the whole life of the instance (its worker is
// joined at deletion): that is the time the worker needs to encode and
// write the file. A run whose simulation and writing overlap takes barely
// longer than that.
//
// In a build with FST output the run is traced to an FST file too. The FST
// writer compresses its last block when the file is closed, on the
// simulation thread at deletion; that time is counted as writing as well.
//
//===----------------------------------------------------------------------===//

#include "BenchSupport.h"
#include "Workload.h"

#include <algorithm>
#include <cstdio>

using namespace quorv::bench;

namespace {

uint64_t cycles() { return envCount("QUORV_TAV_BENCH_CYCLES", 100000); }

void runEndToEnd(benchmark::State &state, ModelRun::Mode mode,
                 const std::string &moreArgs = "") {
  bool fst = mode == ModelRun::Mode::FST;
  std::string path = benchFile("end-to-end", fst ? ".fst" : ".vcd");
  double wall = 0, worker = 0, bytes = 0, deletion = 0;
  for (auto _ : state) {
    double wall0 = wallSeconds(), process0 = processCpuSeconds(),
           thread0 = threadCpuSeconds(), deletion0;
    {
      ModelRun run(mode, path, 0, moreArgs);
      run.runCycles(cycles());
      deletion0 = threadCpuSeconds();
    }
    double thread = threadCpuSeconds() - thread0;
    deletion += threadCpuSeconds() - deletion0;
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
  // Deletion joins the worker, which costs the thread no CPU time, and
  // closes the file.
  if (fst)
    state.counters["deletion_cpu_s"] = deletion / n;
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

/// Instrumented, no trace requested: the discarding encoder.
void BM_EndToEndDiscarding(benchmark::State &state) {
  runEndToEnd(state, ModelRun::Mode::Discarding);
}
BENCHMARK(BM_EndToEndDiscarding)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/// Traced to VCD through a window of 1 % of the run, in its middle.
void BM_EndToEndWindow(benchmark::State &state) {
  uint64_t cycleTime = StepsPerCycle * TimePerStep;
  uint64_t start = cycles() / 2 * cycleTime;
  uint64_t stop = start + std::max<uint64_t>(cycles() / 100, 1) * cycleTime;
  runEndToEnd(state, ModelRun::Mode::VCD,
              ";traceStart=" + std::to_string(start) +
                  ";traceStop=" + std::to_string(stop));
}
BENCHMARK(BM_EndToEndWindow)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#if QUORV_LIBFST_ENABLED
void BM_EndToEndFST(benchmark::State &state) {
  runEndToEnd(state, ModelRun::Mode::FST);
}
BENCHMARK(BM_EndToEndFST)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
#endif

/// The window of 1 % against its bound: 1.10 times the run with the
/// discarding encoder, plus 2 % of what the full trace adds to that run.
void summarizeWindow(const BenchResults &results) {
  const char *window = "BM_EndToEndWindow",
             *discarding = "BM_EndToEndDiscarding", *full = "BM_EndToEndVCD";
  if (!results.has(window) || !results.has(discarding) || !results.has(full))
    return;
  double base = results.counter(discarding, "wall_s");
  double overhead = results.counter(full, "wall_s") - base;
  double bound = 1.1 * base + 0.02 * overhead;
  double wall = results.counter(window, "wall_s");
  summaryRow("end to end",
             "VCD window of 1 % of the run: wall s (bound: 1.10 x discarding "
             "+ 2 % of the full trace's overhead)",
             formatNumber(wall, 3) + " (" + formatNumber(bound, 3) + ")",
             "<= bound", verdict(wall <= bound));
  summaryRow("end to end", "VCD window of 1 % of the run: wall / discarding's",
             formatNumber(wall / base, 3), "-", "-");
}

/// FST beside VCD: size, rate, wall time against the untraced run and
/// against the writing.
void summarizeFST(const BenchResults &results) {
  const char *fst = "BM_EndToEndFST", *vcd = "BM_EndToEndVCD",
             *untraced = "BM_EndToEndUntraced";
  if (!results.has(fst))
    return;
  double fileMB = results.counter(fst, "file_MB");
  double vcdMB = results.counter(vcd, "file_MB");
  double perCycle = 1e6 / double(cycles());
  summaryRow("end to end", "FST file MB (VCD)",
             formatNumber(fileMB, 1) + " (" + formatNumber(vcdMB, 1) + ")", "-",
             "-");
  summaryRow("end to end", "FST bytes per cycle (VCD)",
             formatNumber(fileMB * perCycle, 0) + " (" +
                 formatNumber(vcdMB * perCycle, 0) + ")",
             "-", "-");
  summaryRow("end to end", "FST MB/s of the run",
             formatNumber(results.counter(fst, "MB_per_s"), 1), "-", "-");
  double wall = results.counter(fst, "wall_s");
  if (results.has(untraced))
    summaryRow("end to end", "FST: wall time traced / untraced",
               formatNumber(wall / results.counter(untraced, "wall_s"), 1) +
                   " (" + formatNumber(wall, 3) + " s)",
               "-", "-");
  double worker = results.counter(fst, "worker_cpu_s");
  double deletion = results.counter(fst, "deletion_cpu_s");
  double writing = worker + deletion;
  summaryRow("end to end", "FST: wall time traced / writing CPU time",
             formatNumber(wall / writing, 2) + " (" + formatNumber(writing, 3) +
                 " s of writing, " + formatNumber(deletion, 3) +
                 " s of it closing at deletion)",
             "-", "-");
}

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
  summarizeWindow(results);
  summarizeFST(results);
}
