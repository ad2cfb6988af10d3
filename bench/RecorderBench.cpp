//===- RecorderBench.cpp - What keeping the last stretch costs ------------===//
//
// The workload model through the shared library, traced to VCD as it goes
// beside the same run recorded with traceKeep:
//
// - the simulation thread: VCD instances and recording ones cycle by cycle
//   on one thread, each cycle timed on the thread's CPU clock and the wall
//   clock (as SimulationBench pairs its runs), with and without evaluation
//   work;
// - the worker: its CPU time per record over a whole run of
//   $QUORV_TAV_BENCH_CYCLES cycles (default 20 000), all threads' CPU time
//   but the simulation thread's, the VCD writer's beside the recorder's,
//   which keeps 2 ns (2000 cycles) and lets the rest go;
// - the write: the CPU time a flush takes, on the worker, to write a run
//   that the recorder kept whole, beside the VCD worker's for the same
//   records; and the deletion after it, which writes it again and lets the
//   copies go;
// - memory: a run of 10^8 cycles ($QUORV_TAV_BENCH_RECORDER_CYCLES) with
//   traceKeep=10us, which needs far more than the default 256M of
//   traceKeepMemory, its resident memory sampled as it goes; the file goes
//   to /dev/null. About five minutes.
//
//===----------------------------------------------------------------------===//

#include "BenchSupport.h"
#include "Workload.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <malloc.h>
#include <optional>
#include <string>
#include <vector>

using namespace quorv::bench;

namespace {

/// Enough cycles to have filled the recorders' copies to what they keep.
constexpr uint64_t WarmUpCycles = 4000;
/// Evaluation work per step that leaves the VCD worker time to spare.
constexpr int PacedWork = 16000;
/// What the recorders of the paired run and of the worker's run keep: 2000
/// cycles, 16 MB.
const char *const KeepArgs = ";traceKeep=2ns";

/// Samples of the resident memory a long recording takes.
constexpr unsigned MemorySamples = 100;

/// A long run recorded with traceKeep=10us: the resident memory once the
/// copies have reached traceKeepMemory (at a tenth of the run, far later
/// than that), and how far it moves from there to the end. The program's
/// first benchmark, so that no memory freed before is there to be handed
/// out again.
void BM_RecorderMemory(benchmark::State &state) {
  uint64_t cycles = envCount("QUORV_TAV_BENCH_RECORDER_CYCLES", 100000000);
  uint64_t chunk = std::max<uint64_t>(cycles / MemorySamples, 1);
  // Every large allocation from pages of its own, as in ResourcesBench.
  mallopt(M_MMAP_THRESHOLD, 64 << 10);
  for (auto _ : state) {
    double before = residentBytes();
    double start = 0, settled = 0, lowest = 0, highest = 0;
    double startWall = wallSeconds();
    {
      ModelRun run(ModelRun::Mode::VCD, "/dev/null", 0, ";traceKeep=10us");
      start = residentBytes();
      for (unsigned sample = 0; sample < MemorySamples; ++sample) {
        run.runCycles(chunk);
        double resident = residentBytes();
        if (sample + 1 == MemorySamples / 10)
          settled = lowest = highest = resident;
        if (sample + 1 > MemorySamples / 10) {
          lowest = std::min(lowest, resident);
          highest = std::max(highest, resident);
        }
      }
      state.counters["cycles_per_s"] =
          double(chunk * MemorySamples) / (wallSeconds() - startWall);
    }
    state.counters["cycles"] = double(chunk * MemorySamples);
    state.counters["new_MiB"] = (start - before) / (1 << 20);
    state.counters["settled_MiB"] = (settled - before) / (1 << 20);
    state.counters["moved_after_MiB"] =
        std::max(highest - settled, settled - lowest) / (1 << 20);
  }
}
BENCHMARK(BM_RecorderMemory)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

/// Cycles of the runs of the worker and the end: 9.1 M records.
uint64_t runCycles() { return envCount("QUORV_TAV_BENCH_CYCLES", 20000); }

/// VCD instances and recording ones cycle by cycle on the same thread, in
/// turn, each cycle timed on the thread's CPU clock and the wall clock. An
/// instance made after another runs about 0.3 % slower in this pairing,
/// whatever it traces (two VCD instances show it too), so there are two of
/// each, made in both orders, and each iteration runs all four, forwards
/// or backwards. When the workers keep up, the simulation thread runs the
/// same code for both, and what remains is the pairing's spread, about
/// 0.2 %; when the model outruns the VCD worker, it waits for it.
void BM_PairedRecorder(benchmark::State &state) {
  std::string path = benchFile("recorder-paired");
  uint32_t work = uint32_t(state.range(0));
  double vcdCpu = 0, keptCpu = 0, vcdWall = 0, keptWall = 0;
  {
    ModelRun firstVCD(ModelRun::Mode::VCD, path + "1", work);
    ModelRun firstKept(ModelRun::Mode::VCD, path + "2", work, KeepArgs);
    ModelRun secondKept(ModelRun::Mode::VCD, path + "3", work, KeepArgs);
    ModelRun secondVCD(ModelRun::Mode::VCD, path + "4", work);
    ModelRun *runs[] = {&firstVCD, &firstKept, &secondKept, &secondVCD};
    for (ModelRun *run : runs)
      run->runCycles(WarmUpCycles);
    bool forwards = true;
    for (auto _ : state) {
      for (int i = 0; i < 4; ++i) {
        int k = forwards ? i : 3 - i;
        double cpu0 = threadCpuSeconds(), wall0 = wallSeconds();
        runs[k]->runCycle();
        double cpu = threadCpuSeconds() - cpu0, wall = wallSeconds() - wall0;
        bool kept = k == 1 || k == 2;
        (kept ? keptCpu : vcdCpu) += cpu;
        (kept ? keptWall : vcdWall) += wall;
      }
      forwards = !forwards;
    }
  }
  for (const char *suffix : {"1", "2", "3", "4"})
    std::remove((path + suffix).c_str());
  state.counters["kept_per_vcd"] = keptCpu / vcdCpu;
  state.counters["kept_per_vcd_wall"] = keptWall / vcdWall;
  state.counters["vcd_ns_per_cycle"] =
      vcdCpu * 1e9 / double(2 * state.iterations());
}
BENCHMARK(BM_PairedRecorder)
    ->ArgName("work")
    ->Arg(0)
    ->Arg(PacedWork)
    ->UseRealTime();

/// Cycles before the allocations are counted: the free buffers are lent
/// last returned first, so a buffer may be lent for the first time long
/// after the others, and every list of step markers grows, once, until it
/// holds the most markers a buffer gets. Some 3000 buffers.
constexpr uint64_t AllocationWarmUpCycles = 200000;

/// A recording instance whose model outruns its worker, so that every
/// buffer is lent again and again: once its copies hold what they keep and
/// its marker lists have grown, neither thread allocates.
void BM_RecorderAllocations(benchmark::State &state) {
  std::string path = benchFile("recorder-allocations");
  {
    ModelRun run(ModelRun::Mode::VCD, path, 0, KeepArgs);
    run.runCycles(AllocationWarmUpCycles);
    uint64_t allocations = allocationCount();
    for (auto _ : state)
      run.runCycle();
    state.counters["allocs_per_cycle"] =
        double(allocationCount() - allocations) / double(state.iterations());
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_RecorderAllocations)->UseRealTime();

/// CPU seconds of a whole run: the simulation thread's while it steps;
/// every other thread's (the worker's) while it steps and until the
/// deletion has joined it, but during a flush; the flush's, all of it on
/// the worker (for a recording: writing the file); and the deletion's own.
struct RunCost {
  double simulation = 0;
  double worker = 0;
  double flush = 0;
  double deletion = 0;

  void add(const RunCost &other) {
    simulation += other.simulation;
    worker += other.worker;
    flush += other.flush;
    deletion += other.deletion;
  }
};

RunCost costOfRun(const std::string &path, const std::string &moreArgs,
                  uint64_t cycles, bool flushAtEnd) {
  RunCost cost;
  auto others = [] { return processCpuSeconds() - threadCpuSeconds(); };
  double others0 = others(), thread0 = threadCpuSeconds();
  std::optional<ModelRun> run(std::in_place, ModelRun::Mode::VCD, path, 0,
                              moreArgs);
  run->runCycles(cycles);
  double thread1 = threadCpuSeconds(), others1 = others();
  if (flushAtEnd)
    tavRuntimeFlushTrace(run->header());
  double others2 = others(), thread2 = threadCpuSeconds();
  run.reset();
  cost.simulation = thread1 - thread0;
  cost.flush = others2 - others1;
  cost.deletion = threadCpuSeconds() - thread2;
  cost.worker = others() - others0 - cost.flush;
  return cost;
}

/// The whole runs, all four in turn each iteration, in an order that
/// rotates, so that what the machine does meanwhile weighs on all alike:
/// traced as it goes; recorded, as the paired run does; recorded whole and
/// flushed at the end (the flush writes the whole run, on the worker, then
/// the deletion writes it again); and recorded whole and deleted (the
/// deletion writes the whole run, on the simulation thread, and lets the
/// copies go). Per record: the worker's CPU time, the flush's and the
/// deletion's of each.
void BM_WholeRuns(benchmark::State &state) {
  std::string path = benchFile("recorder-whole");
  uint64_t cycles = runCycles();
  struct Way {
    const char *name;
    std::string args;
    bool flushAtEnd;
    RunCost total;
  };
  const std::string whole = ";traceKeep=1s;traceKeepMemory=4G";
  Way ways[] = {{"vcd", "", false, {}},
                {"kept", KeepArgs, false, {}},
                {"flushed", whole, true, {}},
                {"deleted", whole, false, {}}};
  const unsigned numWays = std::size(ways);
  unsigned first = 0;
  for (auto _ : state) {
    for (unsigned i = 0; i < numWays; ++i) {
      Way &way = ways[(first + i) % numWays];
      way.total.add(costOfRun(path, way.args, cycles, way.flushAtEnd));
      std::remove(path.c_str());
    }
    first = (first + 1) % numWays;
  }
  double records = double(state.iterations() * cycles * ChangesPerCycle);
  for (const Way &way : ways) {
    std::string name = way.name;
    state.counters[name + "_worker_ns_per_record"] =
        way.total.worker * 1e9 / records;
    state.counters[name + "_flush_ns_per_record"] =
        way.total.flush * 1e9 / records;
    state.counters[name + "_deletion_ns_per_record"] =
        way.total.deletion * 1e9 / records;
  }
}
BENCHMARK(BM_WholeRuns)->Iterations(3)->UseRealTime();

} // namespace

void summarize(const BenchResults &results) {
  for (int work : {0, PacedWork}) {
    std::string name = "BM_PairedRecorder/work:" + std::to_string(work);
    if (!results.has(name))
      continue;
    std::string pacing = work ? "workers keep up" : "model outruns worker";
    // When both workers keep up, equal within the pairing's spread.
    double cpu = results.counter(name, "kept_per_vcd");
    double allowed = work ? 1.005 : 1.0;
    summaryRow("recorder",
               "sim-thread CPU, recorded / VCD, paired (" + pacing + ")",
               formatNumber(cpu, 3), "<= " + formatNumber(allowed, 3),
               verdict(cpu <= allowed));
    double wall = results.counter(name, "kept_per_vcd_wall");
    summaryRow("recorder",
               "sim-thread wall time, recorded / VCD, paired (" + pacing + ")",
               formatNumber(wall, 3), "<= " + formatNumber(allowed, 3),
               verdict(wall <= allowed));
  }
  if (results.has("BM_RecorderAllocations")) {
    double allocations =
        results.counter("BM_RecorderAllocations", "allocs_per_cycle");
    summaryRow("recorder",
               "allocations per cycle, all threads, recording (steady state)",
               formatNumber(allocations, 4), "0", verdict(allocations == 0));
  }
  if (results.has("BM_WholeRuns")) {
    auto figure = [&](const std::string &key) {
      return results.counter("BM_WholeRuns", key + "_ns_per_record");
    };
    double vcd = figure("vcd_worker"), kept = figure("kept_worker");
    summaryRow("recorder", "worker CPU ns per record, VCD as it goes",
               formatNumber(vcd, 2), "-", "-");
    summaryRow("recorder", "worker CPU ns per record, recording",
               formatNumber(kept, 2), "-", "-");
    summaryRow("recorder", "worker CPU per record, recording / VCD",
               formatNumber(kept / vcd, 3), "<= 0.50",
               verdict(kept <= 0.5 * vcd));
    double write = figure("flushed_flush");
    summaryRow("recorder",
               "writing a kept run (a flush) / VCD worker as it goes, CPU per "
               "record",
               formatNumber(write / vcd, 3), "<= 1.00", verdict(write <= vcd));
    summaryRow("recorder",
               "deletion writing a kept run, the copies let go with it / VCD "
               "worker, CPU per record",
               formatNumber(figure("deleted_deletion") / vcd, 3), "-", "-");
  }
  if (results.has("BM_RecorderMemory")) {
    auto figure = [&](const char *key) {
      return results.counter("BM_RecorderMemory", key);
    };
    std::string run = formatNumber(figure("cycles"), 0) + " cycles, " +
                      "traceKeep=10us, 256M kept";
    summaryRow("recorder", "resident MiB of a new instance (" + run + ")",
               formatNumber(figure("new_MiB"), 1), "-", "-");
    summaryRow("recorder", "resident MiB at a tenth of the run (" + run + ")",
               formatNumber(figure("settled_MiB"), 1), "<= 256 + buffers",
               verdict(figure("settled_MiB") <= 256 + 2 * figure("new_MiB")));
    summaryRow("recorder",
               "resident MiB moved from there to the end (" + run + ")",
               formatNumber(figure("moved_after_MiB"), 1), "<= 1.0",
               verdict(figure("moved_after_MiB") <= 1.0));
    summaryRow("recorder", "cycles per second (" + run + ")",
               formatNumber(figure("cycles_per_s"), 0), "-", "-");
  }
}
