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
// Beside the VCD run, its floor: as many bytes as its file, written with
// plain write(2) calls of the worker's mean size (counted by the kernel)
// into a new file of the same directory, and closed; the VCD run's deletion
// beside that close. Two more references show where the worker's time goes:
// the floor with the space reserved ahead as the trace reserves it, which
// is what the worker's writes pay beside its encoding, and the reserved
// floor with text made on a second thread, slice by slice, while the
// slices before it are written: what overlapping the encoding with the
// writes would give at best.
//
// In a build with FST output the run is traced to an FST file too. The FST
// writer compresses its last block when the file is closed, on the
// simulation thread at deletion; that time is counted as writing as well.
//
// The same runs are written in pieces of 64 MiB, the worker's time and the
// simulation thread's beside those of the one file.
//
//===----------------------------------------------------------------------===//

#include "BenchSupport.h"
#include "Workload.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/magic.h>
#include <mutex>
#include <sys/statfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quorv::bench;

namespace {

uint64_t cycles() { return envCount("QUORV_TAV_BENCH_CYCLES", 100000); }

/// The write(2) calls of the process so far, as the kernel counts them.
uint64_t writeCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "syscw:")
      return value;
  return 0;
}

/// Starts the process's peak resident memory anew from what it holds now.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

/// The process's peak resident memory since `resetPeakResident`, in MiB.
double peakResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  double kib = 0;
  while (status >> key)
    if (key == "VmHWM:" && status >> kib)
      break;
  return kib / 1024;
}

/// The file and the mean write of the latest VCD run, for its floor.
double vcdFileBytesGlobal = 0, vcdWriteBytesGlobal = 0;

/// The trace file at `path`, or the numbered pieces of it; removed.
double takeFiles(const std::string &path) {
  double bytes = double(fileSize(path));
  std::remove(path.c_str());
  size_t dot = path.rfind('.');
  for (uint64_t k = 1;; ++k) {
    std::string piece =
        path.substr(0, dot) + "." + std::to_string(k) + path.substr(dot);
    if (std::FILE *file = std::fopen(piece.c_str(), "r"))
      std::fclose(file);
    else
      break;
    bytes += double(fileSize(piece));
    std::remove(piece.c_str());
  }
  return bytes;
}

void runEndToEnd(benchmark::State &state, ModelRun::Mode mode,
                 const std::string &moreArgs = "") {
  bool fst = mode == ModelRun::Mode::FST;
  std::string path = benchFile("end-to-end", fst ? ".fst" : ".vcd");
  double wall = 0, worker = 0, bytes = 0, deletion = 0, deletionWall = 0;
  double writes = 0, peak = 0, simulation = 0;
  for (auto _ : state) {
    resetPeakResident();
    double wall0 = wallSeconds(), process0 = processCpuSeconds(),
           thread0 = threadCpuSeconds(), deletion0, deletionWall0;
    uint64_t writes0 = writeCalls();
    {
      ModelRun run(mode, path, 0, moreArgs);
      run.runCycles(cycles());
      deletion0 = threadCpuSeconds();
      deletionWall0 = wallSeconds();
    }
    double thread = threadCpuSeconds() - thread0;
    deletion += threadCpuSeconds() - deletion0;
    simulation += deletion0 - thread0;
    deletionWall += wallSeconds() - deletionWall0;
    wall += wallSeconds() - wall0;
    worker += processCpuSeconds() - process0 - thread;
    writes += double(writeCalls() - writes0);
    peak = std::max(peak, peakResidentMiB());
    bytes += takeFiles(path);
  }
  double n = double(state.iterations());
  if (mode == ModelRun::Mode::VCD && moreArgs.empty() && writes > 0) {
    vcdFileBytesGlobal = bytes / n;
    vcdWriteBytesGlobal = bytes / writes;
  }
  state.counters["wall_s"] = wall / n;
  state.counters["deletion_s"] = deletionWall / n;
  state.counters["peak_MiB"] = peak;
  state.counters["worker_cpu_s"] = worker / n;
  // The simulation thread up to the deletion.
  state.counters["simulation_cpu_s"] = simulation / n;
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

/// Writes `total` bytes in writes of `chunk.size()` bytes into a new file at
/// `path`, then closes and removes it; the writes take their bytes from
/// `next()`, which returns the text of the next write. With `reserve`, the
/// file's space is reserved ahead of the writes as a trace reserves it on
/// ext4: as much again as the file holds, 1 to 64 MiB. False if the file
/// could not be written whole.
template <typename Next>
bool writeFloorFile(const std::string &path, uint64_t total, size_t chunk,
                    bool reserve, Next &&next, double &wall, double &closing) {
  double wall0 = wallSeconds();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  struct statfs fileSystem;
  reserve = reserve && fd >= 0 && ::fstatfs(fd, &fileSystem) == 0 &&
            fileSystem.f_type == EXT4_SUPER_MAGIC;
  uint64_t reservedTo = 0;
  for (uint64_t at = 0; fd >= 0 && at < total;) {
    size_t size = size_t(std::min<uint64_t>(chunk, total - at));
    if (reserve && at + size > reservedTo) {
      uint64_t ahead = std::clamp<uint64_t>(at, 1 << 20, 64 << 20);
      if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(at), off_t(size + ahead)))
        reserve = false;
      reservedTo = at + size + ahead;
    }
    ssize_t written = ::write(fd, next(), size);
    if (written <= 0)
      break;
    at += uint64_t(written);
  }
  double close0 = wallSeconds();
  bool whole = fd >= 0 && ::close(fd) == 0 && fileSize(path) == total;
  closing += wallSeconds() - close0;
  wall += close0 - wall0;
  std::remove(path.c_str());
  return whole;
}

/// The floor of the VCD run above: its bytes in plain writes of its mean
/// size into a new file, which is then closed; with the argument 1, with
/// the space reserved ahead as the trace reserves it (ext4 only, as the
/// trace), which is what the trace's writes pay beside its encoding.
void BM_EndToEndWriteFloor(benchmark::State &state) {
  if (vcdFileBytesGlobal == 0) {
    state.SkipWithError("needs BM_EndToEndVCD first");
    return;
  }
  std::string path = benchFile("write-floor");
  std::vector<char> chunk(size_t(vcdWriteBytesGlobal), '1');
  double wall = 0, closing = 0;
  for (auto _ : state)
    if (!writeFloorFile(
            path, uint64_t(vcdFileBytesGlobal), chunk.size(),
            state.range(0) != 0, [&] { return chunk.data(); }, wall, closing))
      state.SkipWithError("the floor's file could not be written");
  double n = double(state.iterations());
  state.counters["wall_s"] = wall / n;
  state.counters["close_s"] = closing / n;
  state.counters["write_KiB"] = double(chunk.size()) / 1024;
}
BENCHMARK(BM_EndToEndWriteFloor)
    ->ArgName("reserved")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/// Text of value lines, 64 binary digits and a code each, at about the
/// rate of the VCD encoder; `seed` makes each slice another text.
void makeText(std::vector<char> &text, uint64_t &seed) {
  static const auto digits = [] {
    std::array<uint64_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte)
      for (unsigned bit = 0; bit < 8; ++bit)
        reinterpret_cast<char *>(&table[byte])[bit] =
            (byte >> (7 - bit)) & 1 ? '1' : '0';
    return table;
  }();
  char *out = text.data();
  for (size_t at = 0; at + 72 <= text.size(); at += 72, out += 72) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out[0] = 'b';
    for (int k = 0; k < 8; ++k)
      std::memcpy(out + 1 + 8 * k, &digits[(seed >> (56 - 8 * k)) & 0xff], 8);
    std::memcpy(out + 65, " !abcd\n", 7);
  }
}

/// The reserved floor's writes, their text made on a second thread while
/// the writes of the slices before it run: what a writer that overlapped
/// encoding with writing would take at best. Three slices of the write
/// size circulate between the two threads.
void BM_EndToEndWriteOverlapped(benchmark::State &state) {
  if (vcdFileBytesGlobal == 0) {
    state.SkipWithError("needs BM_EndToEndVCD first");
    return;
  }
  std::string path = benchFile("write-overlapped");
  constexpr unsigned Slices = 3;
  std::vector<std::vector<char>> slices(
      Slices, std::vector<char>(size_t(vcdWriteBytesGlobal)));
  double wall = 0, closing = 0, making = 0;
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable changed;
    // Slices made, handed to a write, and written (free to make anew).
    uint64_t made = 0, taken = 0, written = 0;
    bool done = false;
    std::thread maker([&] {
      double cpu0 = threadCpuSeconds();
      uint64_t seed = 1;
      for (;;) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return done || made - written < Slices; });
        if (done)
          break;
        std::vector<char> &slice = slices[made % Slices];
        lock.unlock();
        makeText(slice, seed);
        lock.lock();
        ++made;
        changed.notify_all();
      }
      making += threadCpuSeconds() - cpu0;
    });
    // The slice handed to a write is free again at the next one, once the
    // kernel has copied it.
    auto next = [&]() -> const char * {
      std::unique_lock<std::mutex> lock(mutex);
      written = taken;
      changed.notify_all();
      changed.wait(lock, [&] { return made > taken; });
      return slices[taken++ % Slices].data();
    };
    bool whole = writeFloorFile(path, uint64_t(vcdFileBytesGlobal),
                                slices[0].size(), true, next, wall, closing);
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    changed.notify_all();
    maker.join();
    if (!whole)
      state.SkipWithError("the overlapped file could not be written");
  }
  double n = double(state.iterations());
  state.counters["wall_s"] = wall / n;
  state.counters["close_s"] = closing / n;
  state.counters["making_cpu_s"] = making / n;
}
BENCHMARK(BM_EndToEndWriteOverlapped)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/// The VCD file in pieces of 64 MiB.
void BM_EndToEndVCDPieces(benchmark::State &state) {
  runEndToEnd(state, ModelRun::Mode::VCD, ";traceSplit=64M");
}
BENCHMARK(BM_EndToEndVCDPieces)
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
/// The FST run at a given `fstThreads`, for the default's place among them;
/// before the run at the default, so that it is not the one that meets the
/// process's first FST trace.
void BM_EndToEndFSTThreads(benchmark::State &state) {
  runEndToEnd(state, ModelRun::Mode::FST,
              ";fstThreads=" + std::to_string(state.range(0)));
}
BENCHMARK(BM_EndToEndFSTThreads)
    ->ArgName("threads")
    ->Arg(2)
    ->Arg(4)
    ->Arg(6)
    ->Arg(8)
    ->Arg(12)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_EndToEndFST(benchmark::State &state) {
  runEndToEnd(state, ModelRun::Mode::FST);
}
BENCHMARK(BM_EndToEndFST)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
void BM_EndToEndFSTPieces(benchmark::State &state) {
  runEndToEnd(state, ModelRun::Mode::FST, ";traceSplit=64M");
}
BENCHMARK(BM_EndToEndFSTPieces)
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

/// Pieces of 64 MiB against one file of the same run: the worker's time at
/// most 1.02 times the one file's, the simulation thread's unchanged.
void summarizePieces(const BenchResults &results, const char *format,
                     const char *pieces, const char *one) {
  if (!results.has(pieces) || !results.has(one))
    return;
  double writing = results.counter(pieces, "worker_cpu_s") +
                   results.counter(pieces, "deletion_cpu_s");
  double oneWriting = results.counter(one, "worker_cpu_s") +
                      results.counter(one, "deletion_cpu_s");
  double ratio = writing / oneWriting;
  summaryRow("end to end",
             std::string(format) + " in 64 MiB pieces: worker CPU time / one "
                                   "file's",
             formatNumber(ratio, 3) + " (" + formatNumber(writing, 3) +
                 " s vs " + formatNumber(oneWriting, 3) + " s)",
             "<= 1.02", verdict(ratio <= 1.02));
  double simulation = results.counter(pieces, "simulation_cpu_s");
  double oneSimulation = results.counter(one, "simulation_cpu_s");
  summaryRow("end to end",
             std::string(format) +
                 " in 64 MiB pieces: simulation thread CPU time / one file's",
             formatNumber(simulation / oneSimulation, 3) + " (" +
                 formatNumber(simulation, 3) + " s vs " +
                 formatNumber(oneSimulation, 3) + " s)",
             "-", "-");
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
  double best = 0;
  std::string bestName;
  for (const char *threads : {"2", "4", "6", "8", "12", "16"}) {
    std::string name = std::string("BM_EndToEndFSTThreads/threads:") + threads;
    if (results.has(name) &&
        (best == 0 || results.counter(name, "wall_s") < best)) {
      best = results.counter(name, "wall_s");
      bestName = threads;
    }
  }
  if (best > 0)
    summaryRow("end to end",
               "FST at the default fstThreads: wall / the best count's (" +
                   bestName + " threads, " + formatNumber(best, 3) + " s)",
               formatNumber(wall / best, 2), "<= 1.10",
               verdict(wall <= 1.1 * best));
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
  if (results.has(untraced)) {
    double above = results.counter(traced, "peak_MiB") -
                   results.counter(untraced, "peak_MiB");
    summaryRow("end to end",
               "VCD run: peak resident MiB above the untraced run's",
               formatNumber(above, 2), "<= 4.00", verdict(above <= 4.0));
  }
  double ratio = wall / worker;
  summaryRow("end to end", "wall time traced / worker CPU time",
             formatNumber(ratio, 2) + " (" + formatNumber(worker, 3) +
                 " s of writing)",
             "<= 1.10", verdict(ratio <= 1.1));
  const char *floor = "BM_EndToEndWriteFloor/reserved:0";
  if (results.has(floor)) {
    double floorWall =
        results.counter(floor, "wall_s") + results.counter(floor, "close_s");
    summaryRow("end to end",
               "VCD wall time / its write floor (" +
                   formatNumber(results.counter(floor, "write_KiB"), 0) +
                   " KiB writes)",
               formatNumber(wall / floorWall, 2) + " (" +
                   formatNumber(floorWall, 3) + " s)",
               "<= 1.05", verdict(wall <= 1.05 * floorWall));
    summaryRow("end to end", "VCD deletion s (the floor's close)",
               formatNumber(results.counter(traced, "deletion_s"), 3) + " (" +
                   formatNumber(results.counter(floor, "close_s"), 3) + ")",
               "-", "-");
    const char *reserved = "BM_EndToEndWriteFloor/reserved:1",
               *overlapped = "BM_EndToEndWriteOverlapped";
    auto total = [&](const char *name) {
      return results.counter(name, "wall_s") + results.counter(name, "close_s");
    };
    if (results.has(reserved))
      summaryRow("end to end",
                 "VCD wall time / the floor with the trace's reservation",
                 formatNumber(wall / total(reserved), 2) + " (" +
                     formatNumber(total(reserved), 3) + " s)",
                 "-", "-");
    if (results.has(overlapped))
      summaryRow(
          "end to end",
          "reserved floor with its text made on a second thread / "
          "the floor",
          formatNumber(total(overlapped) / floorWall, 2) + " (" +
              formatNumber(total(overlapped), 3) + " s, " +
              formatNumber(results.counter(overlapped, "making_cpu_s"), 3) +
              " s making text)",
          "-", "-");
  }
  summarizeWindow(results);
  summarizeFST(results);
  summarizePieces(results, "VCD", "BM_EndToEndVCDPieces", traced);
  summarizePieces(results, "FST", "BM_EndToEndFSTPieces", "BM_EndToEndFST");
}
