//===- ResourcesBench.cpp - Threads, memory and deletion at scale ---------===//
//
// What many instances cost the process, through the shared library as a
// host drives it:
//
// - 300 small FST instances at the default `fstThreads`, stepped in turn,
//   each flushed once in the middle of its run so that its writer packs a
//   block on the process's pool of helpers: the most threads the process
//   had, against the cores + 300 that it may have, and whether gtkwave's
//   fst2vcd reads every file.
// - The resident memory of one instance of the workload model: a new VCD
//   writer, a new FST writer, the same FST writer idle after a first block
//   that the host's flush ended, and the FST writer after a block that was
//   full, with the next one begun.
// - 10^5 untraced instances deleted oldest first, newest first and in a
//   random order.
//
//===----------------------------------------------------------------------===//

#include "BenchSupport.h"
#include "ChildProcess.h"
#include "Text.h"
#include "Workload.h"

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <random>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

using namespace quorv::bench;
using namespace quorv::test;

namespace {

/// Resident memory of one instance of the workload model, as it goes; the
/// first benchmark of the program, so that no memory freed before is there
/// to be handed out again.
void BM_InstanceMemory(benchmark::State &state) {
  bool fst = state.range(0) == 1;
  std::string path = benchFile("memory", fst ? ".fst" : ".vcd");
  // Enough for a block of about 32 MiB of value changes, well below the
  // writer library's 128 MiB.
  uint64_t cycles = uint64_t(double(32 << 20) / fstBlockBytesPerCycle());
  // Every large allocation from pages of its own, whatever was freed
  // before: else freed memory that the C library hands out again would
  // hide what an instance takes.
  mallopt(M_MMAP_THRESHOLD, 64 << 10);
  for (auto _ : state) {
    double start = residentBytes();
    auto run = std::make_unique<ModelRun>(
        fst ? ModelRun::Mode::FST : ModelRun::Mode::VCD, path);
    double fresh = residentBytes();
    state.counters["new_MiB"] = (fresh - start) / (1 << 20);
    if (!fst) {
      run.reset();
      continue;
    }
    // The host's flush ends the block; the second flush returns once the
    // worker has written it, and the writer idles.
    run->runCycles(cycles);
    tavRuntimeFlushTrace(run->header());
    run->runCycles(1);
    tavRuntimeFlushTrace(run->header());
    double idle = residentBytes();
    state.counters["idle_after_block_MiB"] = (idle - fresh) / (1 << 20);
    // A block that fills is followed by the next at once: its memory stays.
    // (Not in a smoke run, which fills no block.)
    if (fstBlocks() == 0) {
      run.reset();
      continue;
    }
    run->runCycles(uint64_t(1.2 * FSTBlockBytes / fstBlockBytesPerCycle()));
    tavRuntimeFlushTrace(run->header());
    state.counters["after_full_block_MiB"] =
        (residentBytes() - fresh) / (1 << 20);
    run.reset();
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_InstanceMemory)
    ->ArgName("fst")
    ->Arg(0)
#if QUORV_LIBFST_ENABLED
    ->Arg(1)
#endif
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#if QUORV_LIBFST_ENABLED
constexpr unsigned ManyInstances = 300;

uint32_t usableCores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof(cores), &cores) == 0)
    return uint32_t(CPU_COUNT(&cores));
  return std::thread::hardware_concurrency();
}

/// 64 signals of 1 to 70 bits, all changing in every step; small buffers.
const TraceModelDescription &smallModel() {
  static const TraceModelDescription model = [] {
    std::vector<TapSpec> taps;
    for (uint32_t i = 0; i < 64; ++i)
      taps.push_back({{"core/s" + std::to_string(i)}, 1 + i % 70});
    return TraceModelDescription("small", std::move(taps), 1024);
  }();
  return model;
}

void stepSmall(TracedModel &traced, uint64_t step) {
  const TraceModelDescription &model = smallModel();
  for (size_t tap = 0; tap < model.numTaps(); ++tap) {
    uint64_t words[2] = {step * 0x9e3779b97f4a7c15ULL ^ tap, step};
    traced.record(tap, words,
                  TraceModelDescription::valueWords(model.bits(tap)));
  }
  traced.setTime(10 * (step + 1));
  traced.eval();
}

void BM_ManyFSTInstances(benchmark::State &state) {
  constexpr uint64_t Steps = 400;
  std::vector<std::string> paths;
  for (unsigned i = 0; i < ManyInstances; ++i)
    paths.push_back(benchFile("many-" + std::to_string(i), ".fst"));
  size_t most = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<TracedModel>> instances;
    for (const std::string &path : paths) {
      instances.push_back(std::make_unique<TracedModel>(
          smallModel(), ("fst;traceFile=" + path).c_str()));
      instances.back()->initialized();
    }
    for (uint64_t step = 0; step < Steps; ++step) {
      for (std::unique_ptr<TracedModel> &instance : instances) {
        stepSmall(*instance, step);
        if (step == Steps / 2)
          tavRuntimeFlushTrace(instance->header);
      }
      most = std::max(most, threadCount());
    }
    for (std::unique_ptr<TracedModel> &instance : instances)
      instance->remove();
  }
  // A smoke run reads none of the files back.
  size_t readable = 0;
  std::string fst2vcd = fstBlocks() > 0 ? QUORV_TAV_FST2VCD : "";
  for (const std::string &path : paths) {
    if (!fst2vcd.empty())
      readable += fstAsVCD(fst2vcd, path).find("#4000\n") != std::string::npos;
    std::remove(path.c_str());
  }
  state.counters["threads"] = double(most);
  state.counters["readable"] = double(readable);
  state.counters["checked"] = fst2vcd.empty() ? 0 : 1;
}
BENCHMARK(BM_ManyFSTInstances)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
#endif

/// 10^5 untraced instances, deleted in one of three orders (0 oldest
/// first, 1 newest first, 2 random); only the deletions are timed.
void BM_Deletion(benchmark::State &state) {
  constexpr size_t Instances = 100000;
  std::vector<TavState *> states(Instances);
  for (auto _ : state) {
    state.PauseTiming();
    for (TavState *&header : states)
      header = tavRuntimeAllocateInstance(&untracedModelInfo(), nullptr);
    if (state.range(0) == 1)
      std::reverse(states.begin(), states.end());
    if (state.range(0) == 2)
      std::shuffle(states.begin(), states.end(), std::mt19937_64(42));
    state.ResumeTiming();
    for (TavState *header : states)
      tavRuntimeDeleteInstance(header);
  }
}
BENCHMARK(BM_Deletion)
    ->ArgName("order")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

void summarize(const BenchResults &results) {
#if QUORV_LIBFST_ENABLED
  const char *many = "BM_ManyFSTInstances";
  if (results.has(many)) {
    uint32_t cores = usableCores();
    double threads = results.counter(many, "threads");
    double allowed = cores + ManyInstances;
    summaryRow("resources",
               std::to_string(ManyInstances) +
                   " FST instances, default fstThreads: threads of the "
                   "process (" +
                   std::to_string(cores) + " cores)",
               formatNumber(threads, 0),
               "<= " + formatNumber(allowed, 0) + " (cores + " +
                   std::to_string(ManyInstances) + ")",
               verdict(threads <= allowed));
    bool checked = results.counter(many, "checked") == 1;
    double readable = results.counter(many, "readable");
    summaryRow("resources", "FST files that fst2vcd reads",
               checked ? formatNumber(readable, 0) : "not read back",
               std::to_string(ManyInstances),
               checked ? verdict(readable == ManyInstances) : "-");
  }
#endif
  const char *vcd = "BM_InstanceMemory/fst:0", *fst = "BM_InstanceMemory/fst:1";
  if (results.has(vcd))
    summaryRow("resources", "resident MiB of a new VCD instance",
               formatNumber(results.counter(vcd, "new_MiB"), 1), "-", "-");
  if (results.has(fst)) {
    summaryRow("resources", "resident MiB of a new FST instance",
               formatNumber(results.counter(fst, "new_MiB"), 1), "-", "-");
    double idle = results.counter(fst, "idle_after_block_MiB");
    summaryRow("resources",
               "FST writer idle after a flushed block: MiB above a new one",
               formatNumber(idle, 2), "<= 1.00", verdict(idle <= 1.0));
    if (results.counter(fst, "after_full_block_MiB") > 0)
      summaryRow("resources",
                 "FST writer after a full block: MiB above a new one",
                 formatNumber(results.counter(fst, "after_full_block_MiB"), 0),
                 "-", "-");
  }
  const char *orders[] = {"oldest first", "newest first", "in random order"};
  for (int order = 0; order < 3; ++order) {
    std::string name = "BM_Deletion/order:" + std::to_string(order);
    if (!results.has(name))
      continue;
    double seconds = results.realNs(name) / 1e9;
    summaryRow("resources",
               "10^5 instances deleted " + std::string(orders[order]) + ": s",
               formatNumber(seconds, 3), "< 1", verdict(seconds < 1));
  }
}
