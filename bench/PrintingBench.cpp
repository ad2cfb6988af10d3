//===- PrintingBench.cpp - formatInteger beside snprintf ------------------===//
//
// Both write the same text, the value zero-padded to the default width of
// its bit width, into the same unbuffered stream; snprintf formats into a
// local array first, as a printf-based runtime would. The values vary from
// call to call so that the digit count does not stay predictable.
//
//===----------------------------------------------------------------------===//

#include "BenchSupport.h"
#include "FormatInteger.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallString.h"

#include <cinttypes>
#include <cstdio>
#include <random>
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

} // namespace

void summarize(const BenchResults &results) {
  for (int bits : {8, 32, 64})
    for (int radix : {10, 16}) {
      std::string args =
          "/bits:" + std::to_string(bits) + "/radix:" + std::to_string(radix);
      std::string ours = "BM_FormatInteger" + args,
                  theirs = "BM_Snprintf" + args;
      if (!results.has(ours) || !results.has(theirs))
        continue;
      double ratio = results.cpuNs(ours) / results.cpuNs(theirs);
      summaryRow("printing",
                 "formatInteger / snprintf time, " + std::to_string(bits) +
                     " bits radix " + std::to_string(radix),
                 formatNumber(ratio, 2) + " (" +
                     formatNumber(results.cpuNs(ours), 1) + " ns vs " +
                     formatNumber(results.cpuNs(theirs), 1) + " ns)",
                 "<= 1.00", verdict(ratio <= 1.0));
    }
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
