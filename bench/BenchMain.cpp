//===- BenchMain.cpp - Run the benchmarks, then print the summary ---------===//

#include "BenchSupport.h"

#include <cstdio>
#include <unistd.h>

namespace quorv::bench {

// Runs the registered benchmarks with console output while keeping one run per name, then passes
// the kept runs to the program's summarize. RecordingReporter feeds each reported run to add,
// which drops failed ones, and the lookups later use the same name as key. A missing name gives 0
// from the figure getters, so callers need has or find to tell it from a measured zero.
void BenchResults::add(const Run &run) {
  if (run.error_occurred)
    return;
  // The function and its arguments, without the suffixes of time and
  // iteration options.
  std::string name = run.run_name.function_name;
  // Function BM_EncoderFST with arguments threads:4 is stored as BM_EncoderFST/threads:4, the
  // spelling lookups must use.
  if (!run.run_name.args.empty())
    name += "/" + run.run_name.args;
  if (run.run_type == Run::RT_Aggregate) {
    // Other aggregates, such as the mean or standard deviation, would overwrite the median under
    // the same name.
    if (run.aggregate_name == "median")
      runs.insert_or_assign(name, run);
    return;
  }
  // Iterations are reported before their aggregates, so a median replaces
  // them as soon as it comes.
  runs.insert_or_assign(name, run);
}

const BenchResults::Run *BenchResults::find(const std::string &name) const {
  auto it = runs.find(name);
  return it == runs.end() ? nullptr : &it->second;
}

double BenchResults::realNs(const std::string &name) const {
  const Run *run = find(name);
  // The adjusted time is per iteration in the run's own unit; dividing by the units per second
  // gives seconds. For milliseconds, 2.5 / 1e3 * 1e9 = 2.5e6 ns.
  return run ? run->GetAdjustedRealTime() /
                   benchmark::GetTimeUnitMultiplier(run->time_unit) * 1e9
             : 0;
}

double BenchResults::cpuNs(const std::string &name) const {
  const Run *run = find(name);
  return run ? run->GetAdjustedCPUTime() /
                   benchmark::GetTimeUnitMultiplier(run->time_unit) * 1e9
             : 0;
}

double BenchResults::counter(const std::string &name,
                             const std::string &key) const {
  const Run *run = find(name);
  if (!run)
    return 0;
  auto it = run->counters.find(key);
  return it == run->counters.end() ? 0 : double(it->second);
}

void summaryRow(const std::string &area, const std::string &figure,
                const std::string &value, const std::string &target,
                const char *verdict) {
  // Tabs separate the fields, so a tab or newline inside one would break the row.
  std::printf("SUMMARY\t%s\t%s\t%s\t%s\t%s\n", area.c_str(), figure.c_str(),
              value.c_str(), target.c_str(), verdict);
}

std::string formatNumber(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

namespace {
/// The console output as usual, and every run kept for the summary.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
  explicit RecordingReporter(BenchResults &results)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
        results(results) {}
  void ReportRuns(const std::vector<Run> &reports) override {
    for (const Run &run : reports)
      results.add(run);
    ConsoleReporter::ReportRuns(reports);
  }

private:
  // Not owned: the results must outlive the reporter, so main declares them first.
  BenchResults &results;
};
} // namespace

} // namespace quorv::bench

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so anything left is an error and stops the
  // program before a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  quorv::bench::BenchResults results;
  quorv::bench::RecordingReporter reporter(results);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  summarize(results);
  return 0;
}
