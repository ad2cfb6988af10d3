//===- PrintingBench.cpp - formatInteger beside snprintf ------------------===//
//
// Both write the same text, the value zero-padded to the default width of
// its bit width, into the same unbuffered stream; snprintf formats into a
// local array first, as a printf-based runtime would. The values vary from
// call to call so that the digit count does not stay predictable.
//
// The whole print call of compiled models, lock included, is measured beside
// printf, each writing through its own buffered standard output into a file
// of the bench directory that stands in for the terminal.
//
//===----------------------------------------------------------------------===//

#include "BenchSupport.h"
#include "quorv/TavRuntime.h"
#include "runtime/FormatStream.h"
#include "support/FormatInteger.h"

#include "llvm/Support/raw_ostream.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallString.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <vector>

using namespace quorv::bench;

namespace {

constexpr size_t NumValues = 256;

std::vector<llvm::APInt> sampleValues(unsigned bits) {
  std::mt19937_64 random(bits);
  std::vector<llvm::APInt> values;
  for (size_t i = 0; i < NumValues; ++i) {
    std::vector<uint64_t> words((bits + 63) / 64);
    for (uint64_t &word : words)
      word = random() >> (random() % 64);
    values.emplace_back(bits, llvm::ArrayRef<uint64_t>(words));
  }
  return values;
}

void BM_FormatInteger(benchmark::State &state) {
  unsigned bits = unsigned(state.range(0)), radix = unsigned(state.range(1));
  std::vector<llvm::APInt> values = sampleValues(bits);
  llvm::SmallString<512> text;
  llvm::raw_svector_ostream os(text);
  size_t i = 0;
  for (auto _ : state) {
    text.clear();
    quorv::formatInteger(os, values[i++ % NumValues], radix, false, false, '0',
                         std::nullopt, false);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_FormatInteger)
    ->ArgNames({"bits", "radix"})
    ->ArgsProduct({{8, 32, 64}, {10, 16}})
    ->Args({128, 10})
    ->Args({128, 16})
    ->Args({1000, 10})
    ->Args({1000, 16});

void BM_Snprintf(benchmark::State &state) {
  unsigned bits = unsigned(state.range(0)), radix = unsigned(state.range(1));
  std::vector<llvm::APInt> values = sampleValues(bits);
  int width = int(quorv::defaultIntegerWidth(bits, radix, false));
  const char *format = radix == 16 ? "%0*" PRIx64 : "%0*" PRIu64;
  llvm::SmallString<512> text;
  llvm::raw_svector_ostream os(text);
  size_t i = 0;
  for (auto _ : state) {
    text.clear();
    char digits[32];
    int length = std::snprintf(digits, sizeof(digits), format, width,
                               values[i++ % NumValues].getZExtValue());
    os.write(digits, size_t(length));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_Snprintf)
    ->ArgNames({"bits", "radix"})
    ->ArgsProduct({{8, 32, 64}, {10, 16}});

/// Standard output goes to a file of the bench directory while the object
/// lives; `drain` empties the file now and then so that it stays small.
class StdoutToFile {
public:
  StdoutToFile() : path(benchFile("printing", ".txt")) {
    std::fflush(stdout);
    saved = ::dup(STDOUT_FILENO);
    file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDOUT_FILENO);
  }
  ~StdoutToFile() {
    quorv::tav::runtime::impl::flushPrintedText();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(file);
    ::unlink(path.c_str());
  }
  void drain() {
    if (::ftruncate(file, 0) != 0)
      std::perror("ftruncate");
    ::lseek(file, 0, SEEK_SET);
  }

private:
  std::string path;
  int saved, file;
};

constexpr size_t DrainInterval = 1 << 14;

void BM_PrintCall(benchmark::State &state) {
  unsigned bits = unsigned(state.range(0)), radix = unsigned(state.range(1));
  std::vector<llvm::APInt> values = sampleValues(bits);
  TavFormatDescriptor records[2];
  std::memset(records, 0, sizeof(records));
  records[0].kind = TavFormatInteger;
  records[0].payload.integer.bitWidth = int16_t(bits);
  records[0].payload.integer.minWidth = -1;
  records[0].payload.integer.radix = int8_t(radix);
  records[0].payload.integer.paddingChar = '0';
  StdoutToFile output;
  size_t i = 0;
  for (auto _ : state) {
    quorv::tav::runtime::impl::tavRuntimeIR_format(
        records, values[i++ % NumValues].getRawData());
    if (i % DrainInterval == 0) {
      quorv::tav::runtime::impl::flushPrintedText();
      output.drain();
    }
  }
}
BENCHMARK(BM_PrintCall)
    ->ArgNames({"bits", "radix"})
    ->ArgsProduct({{8, 32, 64}, {10, 16}});

void BM_Printf(benchmark::State &state) {
  unsigned bits = unsigned(state.range(0)), radix = unsigned(state.range(1));
  std::vector<llvm::APInt> values = sampleValues(bits);
  int width = int(quorv::defaultIntegerWidth(bits, radix, false));
  const char *format = radix == 16 ? "%0*" PRIx64 : "%0*" PRIu64;
  StdoutToFile output;
  size_t i = 0;
  for (auto _ : state) {
    std::printf(format, width, values[i++ % NumValues].getZExtValue());
    if (i % DrainInterval == 0) {
      std::fflush(stdout);
      output.drain();
    }
  }
}
BENCHMARK(BM_Printf)
    ->ArgNames({"bits", "radix"})
    ->ArgsProduct({{8, 32, 64}, {10, 16}});

} // namespace

// One row per one-word width and radix: our time over the reference's.
static void ratioRows(const BenchResults &results, const std::string &ours,
                      const std::string &theirs, const std::string &figure) {
  for (int bits : {8, 32, 64})
    for (int radix : {10, 16}) {
      std::string args =
          "/bits:" + std::to_string(bits) + "/radix:" + std::to_string(radix);
      if (!results.has(ours + args) || !results.has(theirs + args))
        continue;
      double oursNs = results.cpuNs(ours + args),
             theirsNs = results.cpuNs(theirs + args);
      double ratio = oursNs / theirsNs;
      summaryRow("printing",
                 figure + " time, " + std::to_string(bits) + " bits radix " +
                     std::to_string(radix),
                 formatNumber(ratio, 2) + " (" + formatNumber(oursNs, 1) +
                     " ns vs " + formatNumber(theirsNs, 1) + " ns)",
                 "<= 1.00", verdict(ratio <= 1.0));
    }
}

void summarize(const BenchResults &results) {
  ratioRows(results, "BM_FormatInteger", "BM_Snprintf",
            "formatInteger / snprintf");
  ratioRows(results, "BM_PrintCall", "BM_Printf",
            "print call (locked) / printf");
  for (int bits : {128, 1000})
    for (int radix : {10, 16}) {
      std::string name = "BM_FormatInteger/bits:" + std::to_string(bits) +
                         "/radix:" + std::to_string(radix);
      if (results.has(name))
        summaryRow("printing",
                   "formatInteger ns, " + std::to_string(bits) +
                       " bits radix " + std::to_string(radix),
                   formatNumber(results.cpuNs(name), 1), "-", "-");
    }
}
