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
// A VCD trace whose window the run never reaches costs the simulation thread
// what the discarding encoder costs it, within a tenth.
//
// The switching activity of the same run written as SAIF costs the
// simulation thread what a VCD trace costs it, within 2 %: it does the same
// work, only the worker's differs.
//
// In a build with FST output the model is traced to FST too. The FST worker
// needs several times the VCD worker's time per record, so it keeps up only
// with more evaluation work per step.
//
//===----------------------------------------------------------------------===//

#include "BenchSupport.h"
#include "Workload.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

using namespace quorv::bench;

namespace {

/// Enough cycles to have lent every buffer once and grown its markers.
constexpr uint64_t WarmUpCycles = 1000;
/// Evaluation work per step that leaves the VCD worker time to spare.
constexpr int PacedWork = 16000;
/// Evaluation work per step that leaves the FST worker time to spare.
constexpr int FSTPacedWork = 64000;

void runSimulation(benchmark::State &state, ModelRun::Mode mode,
                   const std::string &moreArgs = "") {
  bool fst = mode == ModelRun::Mode::FST;
  bool saif = mode == ModelRun::Mode::SAIF;
  std::string path = benchFile("simulation", fst    ? ".fst"
                                             : saif ? ".saif"
                                                    : ".vcd");
  uint32_t work = uint32_t(state.range(0));
  // The FST writer's memory for a block flush grows in its first two
  // flushes; the worker runs up to a few buffers behind.
  uint64_t warmUp = WarmUpCycles +
                    (fst ? uint64_t(double(std::min<uint64_t>(fstBlocks(), 3)) *
                                    FSTBlockBytes / fstBlockBytesPerCycle())
                         : 0);
  {
    ModelRun run(mode, path, work, moreArgs);
    run.runCycles(warmUp);
    uint64_t allocations = allocationCount();
    for (auto _ : state)
      run.runCycle();
    allocations = allocationCount() - allocations;
    state.counters["allocs_per_cycle"] =
        double(allocations) / double(state.iterations());
  }
  if (mode == ModelRun::Mode::VCD || fst) {
    state.counters["MB_per_s"] = benchmark::Counter(
        double(fileSize(path)) / 1e6 * double(state.iterations()) /
            double(state.iterations() + warmUp),
        benchmark::Counter::kIsRate);
    std::remove(path.c_str());
  }
  if (saif)
    std::remove(path.c_str());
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

/// Traced to VCD with a window that opens long after the run: the file holds
/// the header, and the records are dropped as the discarding encoder drops
/// them.
void BM_WindowNeverReached(benchmark::State &state) {
  runSimulation(state, ModelRun::Mode::VCD, ";traceStart=1s");
}
BENCHMARK(BM_WindowNeverReached)
    ->ArgName("work")
    ->Arg(0)
    ->Arg(PacedWork)
    ->UseRealTime();

/// Cycles of each run between two readings of the clock in the paired run.
constexpr uint64_t PairedBatch = 16;

/// Runs `first` and `second` on one thread, batch by batch in turn, each
/// batch timed on the thread's CPU clock: a cycle of the model alone lasts
/// about a microsecond, so the drift between separate runs would swamp the
/// difference sought. Adds each one's CPU seconds to `firstCpu` and
/// `secondCpu`.
void runBatchesInTurn(benchmark::State &state, ModelRun &first,
                      ModelRun &second, double &firstCpu, double &secondCpu) {
  first.runCycles(WarmUpCycles);
  second.runCycles(WarmUpCycles);
  bool firstFirst = true;
  for (auto _ : state) {
    double cpu0 = threadCpuSeconds();
    (firstFirst ? first : second).runCycles(PairedBatch);
    double cpu1 = threadCpuSeconds();
    (firstFirst ? second : first).runCycles(PairedBatch);
    double cpu2 = threadCpuSeconds();
    firstCpu += firstFirst ? cpu1 - cpu0 : cpu2 - cpu1;
    secondCpu += firstFirst ? cpu2 - cpu1 : cpu1 - cpu0;
    firstFirst = !firstFirst;
  }
}

/// The window that the run never reaches beside the discarding encoder.
void BM_PairedWindowNeverReached(benchmark::State &state) {
  std::string path = benchFile("simulation-window");
  uint32_t work = uint32_t(state.range(0));
  double discardingCpu = 0, windowCpu = 0;
  {
    ModelRun discarding(ModelRun::Mode::Discarding, path, work);
    ModelRun window(ModelRun::Mode::VCD, path, work, ";traceStart=1s");
    runBatchesInTurn(state, discarding, window, discardingCpu, windowCpu);
  }
  std::remove(path.c_str());
  double cycles = double(state.iterations() * PairedBatch);
  state.counters["window_per_discarding"] = windowCpu / discardingCpu;
  state.counters["discarding_ns_per_cycle"] = discardingCpu * 1e9 / cycles;
}
BENCHMARK(BM_PairedWindowNeverReached)
    ->ArgName("work")
    ->Arg(0)
    ->Arg(PacedWork)
    ->UseRealTime();

void BM_SAIF(benchmark::State &state) {
  runSimulation(state, ModelRun::Mode::SAIF);
}
BENCHMARK(BM_SAIF)->ArgName("work")->Arg(0)->Arg(PacedWork)->UseRealTime();

/// A VCD and a SAIF trace of the workload batch by batch in turn on one
/// thread, each batch timed on the thread's CPU clock, with work enough per
/// step that both workers keep up. The figure is the median of the pairs'
/// ratios: a batch that the machine's other load preempts or slows sways
/// it no more than any other pair.
void BM_PairedSAIFBesideVCD(benchmark::State &state) {
  std::string vcdPath = benchFile("simulation-paired-vcd"),
              saifPath = benchFile("simulation-paired", ".saif");
  std::vector<double> ratios;
  double vcdCpu = 0, saifCpu = 0;
  {
    ModelRun vcd(ModelRun::Mode::VCD, vcdPath, PacedWork);
    ModelRun saif(ModelRun::Mode::SAIF, saifPath, PacedWork);
    vcd.runCycles(WarmUpCycles);
    saif.runCycles(WarmUpCycles);
    bool vcdFirst = true;
    for (auto _ : state) {
      double cpu0 = threadCpuSeconds();
      (vcdFirst ? vcd : saif).runCycles(PairedBatch);
      double cpu1 = threadCpuSeconds();
      (vcdFirst ? saif : vcd).runCycles(PairedBatch);
      double cpu2 = threadCpuSeconds();
      double vcdBatch = vcdFirst ? cpu1 - cpu0 : cpu2 - cpu1;
      double saifBatch = vcdFirst ? cpu2 - cpu1 : cpu1 - cpu0;
      vcdCpu += vcdBatch;
      saifCpu += saifBatch;
      ratios.push_back(saifBatch / vcdBatch);
      vcdFirst = !vcdFirst;
    }
  }
  std::remove(vcdPath.c_str());
  std::remove(saifPath.c_str());
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2,
                   ratios.end());
  state.counters["saif_per_vcd"] = ratios[ratios.size() / 2];
  state.counters["saif_per_vcd_total"] = saifCpu / vcdCpu;
}
BENCHMARK(BM_PairedSAIFBesideVCD)->UseRealTime();

/// The host's switch turned off and on again between the two steps of
/// every cycle, beside the same run untoggled, on one thread and batch by
/// batch in turn: what a toggle costs the simulation thread in wall time,
/// against what a step costs. With the evaluation work of `work` the worker
/// keeps up with both runs, so a toggle that waited for it would show as
/// wall time well beyond its CPU time.
void BM_PairedToggle(benchmark::State &state) {
  std::string path = benchFile("simulation-toggle");
  std::string pathToggled = benchFile("simulation-toggled");
  uint32_t work = uint32_t(state.range(0));
  double plainWall = 0, toggledWall = 0, toggledCpu = 0;
  {
    ModelRun plain(ModelRun::Mode::VCD, path, work);
    ModelRun toggled(ModelRun::Mode::VCD, pathToggled, work);
    plain.runCycles(WarmUpCycles);
    toggled.runCycles(WarmUpCycles);
    auto toggledCycles = [&](uint64_t count) {
      for (uint64_t i = 0; i < count; ++i) {
        toggled.runCycle();
        tavRuntimeSetTraceEnabled(toggled.header(), 0);
        tavRuntimeSetTraceEnabled(toggled.header(), 1);
      }
    };
    bool plainFirst = true;
    for (auto _ : state) {
      double wall0 = wallSeconds();
      double cpu0 = threadCpuSeconds();
      if (plainFirst)
        plain.runCycles(PairedBatch);
      else
        toggledCycles(PairedBatch);
      double wall1 = wallSeconds();
      double cpu1 = threadCpuSeconds();
      if (plainFirst)
        toggledCycles(PairedBatch);
      else
        plain.runCycles(PairedBatch);
      double wall2 = wallSeconds();
      double cpu2 = threadCpuSeconds();
      plainWall += plainFirst ? wall1 - wall0 : wall2 - wall1;
      toggledWall += plainFirst ? wall2 - wall1 : wall1 - wall0;
      toggledCpu += plainFirst ? cpu2 - cpu1 : cpu1 - cpu0;
      plainFirst = !plainFirst;
    }
  }
  std::remove(path.c_str());
  std::remove(pathToggled.c_str());
  double cycles = double(state.iterations() * PairedBatch);
  double stepNs = plainWall * 1e9 / cycles / StepsPerCycle;
  // Two calls of the switch a cycle: off, then on.
  double toggleNs = (toggledWall - plainWall) * 1e9 / cycles / 2;
  state.counters["step_wall_ns"] = stepNs;
  state.counters["toggle_wall_ns"] = toggleNs;
  state.counters["toggle_per_step"] = toggleNs / stepNs;
  state.counters["toggled_wall_per_cpu"] = toggledWall / toggledCpu;
}
BENCHMARK(BM_PairedToggle)
    ->ArgName("work")
    ->Arg(PacedWork)
    ->Arg(FSTPacedWork)
    ->Iterations(2000)
    ->UseRealTime();

#if QUORV_LIBFST_ENABLED
void BM_FST(benchmark::State &state) {
  runSimulation(state, ModelRun::Mode::FST);
}
BENCHMARK(BM_FST)->ArgName("work")->Arg(0)->UseRealTime();

/// An untraced and a traced instance cycle by cycle on the same thread, each
/// cycle timed on the thread's CPU clock: with this much evaluation work the
/// run-to-run spread of separate runs (about 2 %) would be several ns per
/// change, while drift of the clock rate hits both instances alike here.
void runPaired(benchmark::State &state, ModelRun::Mode mode) {
  bool fst = mode == ModelRun::Mode::FST;
  std::string path = benchFile("simulation-paired", fst ? ".fst" : ".vcd");
  double untracedCpu = 0, tracedCpu = 0, tracedWall = 0, stall = 0;
  {
    ModelRun untraced(ModelRun::Mode::Untraced, path, FSTPacedWork);
    ModelRun traced(mode, path, FSTPacedWork);
    untraced.runCycles(WarmUpCycles);
    traced.runCycles(WarmUpCycles);
    bool untracedFirst = true;
    stall = -traced.swapSeconds();
    for (auto _ : state) {
      // Alternating the order cancels what one run leaves to the next.
      double cpu0 = threadCpuSeconds(), wall0 = wallSeconds();
      (untracedFirst ? untraced : traced).runCycle();
      double cpu1 = threadCpuSeconds(), wall1 = wallSeconds();
      (untracedFirst ? traced : untraced).runCycle();
      double cpu2 = threadCpuSeconds(), wall2 = wallSeconds();
      untracedCpu += untracedFirst ? cpu1 - cpu0 : cpu2 - cpu1;
      tracedCpu += untracedFirst ? cpu2 - cpu1 : cpu1 - cpu0;
      tracedWall += untracedFirst ? wall2 - wall1 : wall1 - wall0;
      untracedFirst = !untracedFirst;
    }
    stall += traced.swapSeconds();
  }
  std::remove(path.c_str());
  double cycles = double(state.iterations());
  state.counters["extra_ns_per_change"] =
      (tracedCpu - untracedCpu) * 1e9 / cycles / ChangesPerCycle;
  state.counters["traced_wall_per_cpu"] = tracedWall / tracedCpu;
  state.counters["untraced_ns_per_cycle"] = untracedCpu * 1e9 / cycles;
  state.counters["stall_share"] = stall / tracedWall;
  state.counters["blocks"] = cycles * fstBlockBytesPerCycle() / FSTBlockBytes;
}

/// Cycles of the paired FST run: enough to fill `fstBlocks()` blocks of the
/// FST writer, whose flushes are what could stall the simulation thread.
int64_t pairedFSTCycles() {
  return std::max<int64_t>(100, int64_t(double(fstBlocks()) * FSTBlockBytes /
                                        fstBlockBytesPerCycle() * 1.02));
}
void BM_PairedFST(benchmark::State &state) {
  runPaired(state, ModelRun::Mode::FST);
}
void BM_PairedVCD(benchmark::State &state) {
  runPaired(state, ModelRun::Mode::VCD);
}
BENCHMARK(BM_PairedFST)->Iterations(pairedFSTCycles())->UseRealTime();
BENCHMARK(BM_PairedVCD)->UseRealTime();
#endif

/// A VCD trace in pieces of 64 MiB beside one file, paired, the worker
/// keeping up: the simulation thread's CPU time of the pieces over the one
/// file's.
void BM_PairedPieces(benchmark::State &state) {
  std::string onePath = benchFile("simulation-one");
  std::string piecesPath = benchFile("simulation-pieces");
  double oneCpu = 0, piecesCpu = 0;
  {
    ModelRun one(ModelRun::Mode::VCD, onePath, PacedWork);
    ModelRun pieces(ModelRun::Mode::VCD, piecesPath, PacedWork,
                    ";traceSplit=64M;traceSplitKeep=2");
    runBatchesInTurn(state, one, pieces, oneCpu, piecesCpu);
  }
  std::remove(onePath.c_str());
  // The two latest pieces, whose numbers the run decided.
  std::string stem = piecesPath.substr(0, piecesPath.rfind('.') + 1);
  for (const auto &entry :
       std::filesystem::directory_iterator(benchDirectory()))
    if (entry.path().string().rfind(stem, 0) == 0)
      std::filesystem::remove(entry.path());
  state.counters["pieces_per_one"] = piecesCpu / oneCpu;
}
BENCHMARK(BM_PairedPieces)->UseRealTime();

/// The paired runs' rows: FST judged, VCD at the same pace beside it.
void summarizePaired(const BenchResults &results) {
  std::string pacing = "paired, FST worker keeps up";
  for (const char *what : {"FST", "VCD"}) {
    std::string name = std::string("BM_Paired") + what;
    if (!results.has(name))
      continue;
    bool fst = what == std::string("FST");
    double extra = results.counter(name, "extra_ns_per_change");
    summaryRow("simulation",
               std::string(what) +
                   ": sim-thread CPU ns per change beyond untraced (" + pacing +
                   ")",
               formatNumber(extra, 2), fst ? "<= 3.00" : "-",
               fst ? verdict(extra <= 3.0) : "-");
    summaryRow("simulation",
               std::string(what) + ": wall / CPU time of the traced cycles (" +
                   pacing + ")",
               formatNumber(results.counter(name, "traced_wall_per_cpu"), 2),
               "-", "-");
  }
  if (results.has("BM_PairedFST")) {
    double share = results.counter("BM_PairedFST", "stall_share");
    summaryRow(
        "simulation",
        "FST: sim-thread stall in swaps / its loop time (" + pacing + ", " +
            formatNumber(results.counter("BM_PairedFST", "blocks"), 1) +
            " blocks)",
        formatNumber(100 * share, 2) + " %", "<= 5 %", verdict(share <= 0.05));
  }
  if (results.has("BM_PairedFST"))
    summaryRow("simulation", "untraced: ns per cycle (" + pacing + ")",
               formatNumber(
                   results.counter("BM_PairedFST", "untraced_ns_per_cycle"), 0),
               "-", "-");
}

} // namespace

void summarize(const BenchResults &results) {
  for (int work : {0, PacedWork}) {
    std::string args = "/work:" + std::to_string(work);
    std::string base = "BM_Untraced" + args;
    if (!results.has(base))
      continue;
    std::string pacing = work ? "worker keeps up" : "model outruns worker";
    for (const char *mode : {"BM_Discarding", "BM_VCD", "BM_FST", "BM_SAIF"}) {
      std::string name = mode + args;
      if (!results.has(name))
        continue;
      std::string what = mode == std::string("BM_VCD")    ? "VCD"
                         : mode == std::string("BM_FST")  ? "FST"
                         : mode == std::string("BM_SAIF") ? "SAIF"
                                                          : "discarding";
      double extra =
          (results.cpuNs(name) - results.cpuNs(base)) / ChangesPerCycle;
      bool judged = what == "VCD" && work;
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
    std::string window = "BM_WindowNeverReached" + args,
                discarding = "BM_Discarding" + args;
    if (results.has(window) && results.has(discarding))
      summaryRow(
          "simulation",
          "VCD window never reached: sim-thread CPU / discarding's, "
          "separate runs (" +
              pacing + ")",
          formatNumber(results.cpuNs(window) / results.cpuNs(discarding), 3),
          "-", "-");
    std::string paired = "BM_PairedWindowNeverReached" + args;
    if (results.has(paired)) {
      double ratio = results.counter(paired, "window_per_discarding");
      summaryRow("simulation",
                 "VCD window never reached: sim-thread CPU / discarding's, "
                 "paired (" +
                     pacing + ")",
                 formatNumber(ratio, 3), "<= 1.10", verdict(ratio <= 1.1));
    }
  }
  summarizePaired(results);
  if (results.has("BM_PairedSAIFBesideVCD")) {
    double ratio = results.counter("BM_PairedSAIFBesideVCD", "saif_per_vcd");
    summaryRow("simulation",
               "SAIF: sim-thread CPU / VCD's, paired, median (worker keeps "
               "up)",
               formatNumber(ratio, 3), "<= 1.02", verdict(ratio <= 1.02));
  }
  std::string toggle = "BM_PairedToggle/work:" + std::to_string(PacedWork);
  if (results.has(toggle)) {
    double perStep = results.counter(toggle, "toggle_per_step");
    summaryRow("simulation",
               "VCD: wall time of one call of the switch / of one step "
               "(worker keeps up)",
               formatNumber(perStep, 2), "<= 1.00", verdict(perStep <= 1.0));
  }
  if (results.has("BM_PairedPieces"))
    summaryRow(
        "simulation",
        "VCD in 64 MiB pieces: sim-thread CPU / one file's, paired "
        "(worker keeps up)",
        formatNumber(results.counter("BM_PairedPieces", "pieces_per_one"), 3),
        "-", "-");
}
