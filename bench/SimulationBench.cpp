//===- SimulationBench.cpp - What tracing costs the simulation thread -----===//
//
// One instance of the workload model, run cycle by cycle through the
// callback table: untraced (compiled without instrumentation), with the
// discarding encoder, and traced to VCD. The CPU time is the simulation
// thread's own clock, so the worker's encoding does not count; what tracing
// costs is the CPU time beyond the untraced run. With `work` 0 the model
// does nothing but change its signals and outruns the worker, so it blocks
// at swaps; with evaluation work per step the worker keeps up, and the
// wall time stays close to the CPU time.
//
//===----------------------------------------------------------------------===//

#include "BenchSupport.h"
#include "Workload.h"

#include <cstdio>

using namespace quorv::bench;

namespace {

/// Enough cycles to have lent every buffer once and grown its markers.
constexpr uint64_t WarmUpCycles = 1000;
/// Evaluation work per step that leaves the VCD worker time to spare.
constexpr int PacedWork = 16000;

void runSimulation(benchmark::State &state, ModelRun::Mode mode) {
  std::string path = benchFile("simulation");
  uint32_t work = uint32_t(state.range(0));
  {
    ModelRun run(mode, path, work);
    run.runCycles(WarmUpCycles);
    uint64_t allocations = allocationCount();
    for (auto _ : state)
      run.runCycle();
    allocations = allocationCount() - allocations;
    state.counters["allocs_per_cycle"] =
        double(allocations) / double(state.iterations());
  }
  if (mode == ModelRun::Mode::VCD) {
    state.counters["MB_per_s"] = benchmark::Counter(
        double(fileSize(path)) / 1e6 * double(state.iterations()) /
            double(state.iterations() + WarmUpCycles),
        benchmark::Counter::kIsRate);
    std::remove(path.c_str());
  }
}

void BM_Untraced(benchmark::State &state) {
  runSimulation(state, ModelRun::Mode::Untraced);
}
void BM_Discarding(benchmark::State &state) {
  runSimulation(state, ModelRun::Mode::Discarding);
}
void BM_VCD(benchmark::State &state) {
  runSimulation(state, ModelRun::Mode::VCD);
}
BENCHMARK(BM_Untraced)->ArgName("work")->Arg(0)->Arg(PacedWork)->UseRealTime();
BENCHMARK(BM_Discarding)
    ->ArgName("work")
    ->Arg(0)
    ->Arg(PacedWork)
    ->UseRealTime();
BENCHMARK(BM_VCD)->ArgName("work")->Arg(0)->Arg(PacedWork)->UseRealTime();

} // namespace

void summarize(const BenchResults &results) {
  for (int work : {0, PacedWork}) {
    std::string args = "/work:" + std::to_string(work);
    std::string base = "BM_Untraced" + args;
    if (!results.has(base))
      continue;
    std::string pacing = work ? "worker keeps up" : "model outruns worker";
    for (const char *mode : {"BM_Discarding", "BM_VCD"}) {
      std::string name = mode + args;
      if (!results.has(name))
        continue;
      bool vcd = name.rfind("BM_VCD", 0) == 0;
      std::string what = vcd ? "VCD" : "discarding";
      double extra =
          (results.cpuNs(name) - results.cpuNs(base)) / ChangesPerCycle;
      bool judged = vcd && work;
      summaryRow("simulation",
                 what + ": sim-thread CPU ns per change beyond untraced (" +
                     pacing + ")",
                 formatNumber(extra, 2), judged ? "<= 3.00" : "-",
                 judged ? verdict(extra <= 3.0) : "-");
      summaryRow("simulation",
                 what + ": wall / CPU time of the sim thread (" + pacing + ")",
                 formatNumber(results.realNs(name) / results.cpuNs(name), 2),
                 "-", "-");
      double allocations = results.counter(name, "allocs_per_cycle");
      summaryRow("simulation",
                 what + ": allocations per cycle, all threads (" + pacing + ")",
                 formatNumber(allocations, 4), "0", verdict(allocations == 0));
    }
    summaryRow("simulation", "untraced: ns per cycle (" + pacing + ")",
               formatNumber(results.cpuNs(base), 0), "-", "-");
  }
}
