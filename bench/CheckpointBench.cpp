//===- CheckpointBench.cpp - What checkpoints cost ------------------------===//
//
// - the runtime's own checkpoints: the workload model, its storage grown to
//   64 KiB, run for $QUORV_TAV_BENCH_CHECKPOINT_CYCLES cycles (default
//   100 000) with checkpointEvery at 1 % of the run, beside the same run
//   without; both instrumented and untraced, so the simulation thread's
//   time is the model's and the checkpoints'. The runs alternate, and each
//   figure is the median of the pairs' ratios; the files go to the bench
//   directory.
// - saving 64 MiB of storage through tavRuntimeSaveCheckpoint, beside
//   write(2) and fsync(2) of the same bytes into a new file of the same
//   directory; restoring it, beside read(2) of the file into a buffer of
//   its size, touched before.
//
//===----------------------------------------------------------------------===//

#include "BenchSupport.h"
#include "Workload.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace quorv::bench;

namespace {

constexpr uint64_t LargeStorageBytes = 64 << 10;

/// The workload model with 64 KiB of storage: the traced signals first,
/// then bytes of state no tap shows.
const TavRuntimeModelInfo &largeStorageInfo() {
  static const TavRuntimeModelInfo info = [] {
    TavRuntimeModelInfo copy = workloadModel().info;
    copy.numStateBytes = std::max(copy.numStateBytes, LargeStorageBytes);
    return copy;
  }();
  return info;
}

uint64_t checkpointCycles() {
  return envCount("QUORV_TAV_BENCH_CHECKPOINT_CYCLES", 100000);
}

/// One whole run's wall and CPU seconds on the simulation thread, the
/// instance made and deleted outside them.
struct RunTimes {
  double wall;
  double cpu;
};

RunTimes timedRun(const std::string &args) {
  ModelRun run(ModelRun::Mode::Discarding, "", 0, args, &largeStorageInfo());
  double wall0 = wallSeconds(), cpu0 = threadCpuSeconds();
  run.runCycles(checkpointCycles());
  return {wallSeconds() - wall0, threadCpuSeconds() - cpu0};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

/// Runs without and with checkpoints in turn; each iteration is one pair.
void BM_RuntimeCheckpoints(benchmark::State &state) {
  uint64_t cycles = checkpointCycles();
  uint64_t every =
      std::max<uint64_t>(cycles * StepsPerCycle * TimePerStep / 100, 1);
  std::string pattern = benchFile("checkpoint-%t", ".ckpt");
  std::string args = ";checkpointEvery=" + std::to_string(every) +
                     ";checkpointKeep=1;checkpointFile=" + pattern;
  std::vector<double> wallRatios, cpuRatios;
  timedRun("");
  for (auto _ : state) {
    RunTimes plain = timedRun("");
    RunTimes taken = timedRun(args);
    wallRatios.push_back(taken.wall / plain.wall);
    cpuRatios.push_back(taken.cpu / plain.cpu);
  }
  std::string last = pattern;
  last.replace(
      last.find("%t"), 2,
      std::to_string(cycles * StepsPerCycle * TimePerStep / every * every));
  std::remove(last.c_str());
  state.counters["with_per_without_wall"] = median(wallRatios);
  state.counters["with_per_without_cpu"] = median(cpuRatios);
}
BENCHMARK(BM_RuntimeCheckpoints)->Iterations(9)->UseRealTime();

constexpr uint64_t BigStorageBytes = uint64_t(64) << 20;

const TavRuntimeModelInfo BigModelGlobal = {TAV_RUNTIME_API_VERSION,
                                            BigStorageBytes, "big", nullptr};

/// An instance of the 64 MiB model, its storage filled.
struct BigInstance {
  BigInstance() : header(tavRuntimeAllocateInstance(&BigModelGlobal, nullptr)) {
    auto *storage = reinterpret_cast<unsigned char *>(header + 1);
    for (uint64_t i = 0; i < BigStorageBytes; i += 8)
      std::memcpy(storage + i, &i, 8);
  }
  ~BigInstance() { tavRuntimeDeleteInstance(header); }
  TavState *header;
};

void BM_SaveBigStorage(benchmark::State &state) {
  BigInstance instance;
  std::string path = benchFile("checkpoint-big", ".ckpt");
  for (auto _ : state)
    if (tavRuntimeSaveCheckpoint(instance.header, path.c_str(), nullptr, 0))
      state.SkipWithError("the save failed");
  std::remove(path.c_str());
}
BENCHMARK(BM_SaveBigStorage)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WriteAndSyncBigStorage(benchmark::State &state) {
  BigInstance instance;
  std::string path = benchFile("checkpoint-plain", ".bin");
  const char *bytes = reinterpret_cast<const char *>(instance.header + 1);
  for (auto _ : state) {
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    for (uint64_t done = 0; done < BigStorageBytes;) {
      ssize_t written = ::write(fd, bytes + done, BigStorageBytes - done);
      if (written <= 0) {
        state.SkipWithError("the write failed");
        break;
      }
      done += uint64_t(written);
    }
    ::fsync(fd);
    ::close(fd);
    // A new file each time, as a save writes one.
    ::unlink(path.c_str());
  }
}
BENCHMARK(BM_WriteAndSyncBigStorage)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RestoreBigStorage(benchmark::State &state) {
  BigInstance instance;
  std::string path = benchFile("checkpoint-restore", ".ckpt");
  if (tavRuntimeSaveCheckpoint(instance.header, path.c_str(), nullptr, 0)) {
    state.SkipWithError("the save failed");
    return;
  }
  for (auto _ : state)
    if (tavRuntimeRestoreCheckpoint(instance.header, path.c_str(), nullptr, 0,
                                    nullptr))
      state.SkipWithError("the restore failed");
  std::remove(path.c_str());
}
BENCHMARK(BM_RestoreBigStorage)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadBigStorage(benchmark::State &state) {
  BigInstance instance;
  std::string path = benchFile("checkpoint-read", ".ckpt");
  if (tavRuntimeSaveCheckpoint(instance.header, path.c_str(), nullptr, 0)) {
    state.SkipWithError("the save failed");
    return;
  }
  uint64_t size = fileSize(path);
  std::unique_ptr<char[]> buffer(new char[size]);
  std::memset(buffer.get(), 1, size);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (uint64_t done = 0; done < size;) {
      ssize_t got = ::read(fd, buffer.get() + done, size - done);
      if (got <= 0) {
        state.SkipWithError("the read failed");
        break;
      }
      done += uint64_t(got);
    }
    ::close(fd);
    benchmark::DoNotOptimize(buffer.get());
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_ReadBigStorage)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

void summarize(const BenchResults &results) {
  const char *runs = "BM_RuntimeCheckpoints";
  if (results.has(runs)) {
    double wall = results.counter(runs, "with_per_without_wall");
    summaryRow("checkpoint",
               "sim-thread wall time, checkpoints every 1% / none (64 KiB)",
               formatNumber(wall, 3), "<= 1.05", verdict(wall <= 1.05));
    double cpu = results.counter(runs, "with_per_without_cpu");
    summaryRow("checkpoint",
               "sim-thread CPU, checkpoints every 1% / none (64 KiB)",
               formatNumber(cpu, 3), "<= 1.05", verdict(cpu <= 1.05));
  }
  auto pair = [&](const char *figure, const std::string &ours,
                  const std::string &plain) {
    if (!results.has(ours) || !results.has(plain))
      return;
    double ratio = results.realNs(ours) / results.realNs(plain);
    summaryRow("checkpoint", figure, formatNumber(ratio, 3), "<= 1.5",
               verdict(ratio <= 1.5));
  };
  pair("saving 64 MiB / write(2) + fsync", "BM_SaveBigStorage",
       "BM_WriteAndSyncBigStorage");
  pair("restoring 64 MiB / read(2)", "BM_RestoreBigStorage",
       "BM_ReadBigStorage");
}
