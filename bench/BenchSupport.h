//===- BenchSupport.h - Clocks, files and the summary table ----*- C++ -*-===//
//
// Every benchmark program runs its benchmarks through BenchMain.cpp, which
// records the results and then calls the program's `summarize`: that turns
// the figures of one run into rows of "SUMMARY" lines, each a figure beside
// its reference and target, which bench/run-all.sh gathers into one table.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_BENCH_BENCHSUPPORT_H
#define QUORV_TAV_BENCH_BENCHSUPPORT_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quorv::bench {

/// Heap allocations of the whole process so far, every thread included.
uint64_t allocationCount();

/// Where trace files go: $QUORV_TAV_BENCH_DIR, or /dev/shm so that the
/// figures show the writer and not a disk.
inline std::string benchDirectory() {
  const char *dir = std::getenv("QUORV_TAV_BENCH_DIR");
  return dir && *dir ? dir : "/dev/shm";
}

/// A file name in the bench directory, unique to this process.
inline std::string benchFile(const std::string &stem,
                             const char *extension = ".vcd") {
  return benchDirectory() + "/quorv-tav-bench-" + stem + "-" +
         std::to_string(::getpid()) + extension;
}

/// $name as a count, or `fallback` when unset; lets the smoke run shrink
/// the long runs.
inline uint64_t envCount(const char *name, uint64_t fallback) {
  const char *text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

/// Full blocks of the FST writer library that the FST runs fill at least:
/// $QUORV_TAV_BENCH_FST_BLOCKS.
inline uint64_t fstBlocks() {
  return envCount("QUORV_TAV_BENCH_FST_BLOCKS", 6);
}

/// Bytes of the FST writer library's block that a block holds.
constexpr double FSTBlockBytes = double(1 << 27);

inline uint64_t fileSize(const std::string &path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
}

/// Resident bytes of the process.
inline double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE));
}

inline double clockSeconds(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}
inline double wallSeconds() { return clockSeconds(CLOCK_MONOTONIC); }
inline double threadCpuSeconds() {
  return clockSeconds(CLOCK_THREAD_CPUTIME_ID);
}
inline double processCpuSeconds() {
  return clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
}

/// The runs of one program, by function name and arguments
/// ("BM_Instances/instances:4"); with repetitions, the median.
class BenchResults {
public:
  using Run = benchmark::BenchmarkReporter::Run;

  void add(const Run &run);
  const Run *find(const std::string &name) const;
  /// Time of one iteration in nanoseconds; 0 for an unknown run.
  double realNs(const std::string &name) const;
  double cpuNs(const std::string &name) const;
  /// A user counter as the run reported it; 0 when absent.
  double counter(const std::string &name, const std::string &key) const;
  bool has(const std::string &name) const { return find(name) != nullptr; }

private:
  std::map<std::string, Run> runs;
};

/// One row of the summary table: `figure` measured as `value`, beside its
/// `target` ("-" for none), and whether it was `met`.
void summaryRow(const std::string &area, const std::string &figure,
                const std::string &value, const std::string &target,
                const char *verdict);
/// "met" or "missed".
inline const char *verdict(bool met) { return met ? "met" : "MISSED"; }
std::string formatNumber(double value, int decimals);

} // namespace quorv::bench

/// Defined by each benchmark program: its rows of the summary table.
void summarize(const quorv::bench::BenchResults &results);

#endif
