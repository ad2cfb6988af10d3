//===- SwitchingActivityTest.cpp - Counts of the vector code and the scalar
//===//

#include "trace/saif/SwitchingActivity.h"
#include "support/ProcessorFeatures.h"

#include "TraceModelDescription.h"

#include "gtest/gtest.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace quorv::tav::runtime::impl;
using quorv::test::TraceModelDescription;

namespace {

#if QUORV_TAV_AVX512_ACTIVITY
__attribute__((target("avx512f"), flatten)) void
changeWithAVX512(SwitchingActivity &activity,
                 const SwitchingActivity::Signal &signal,
                 const uint64_t *value) {
  activity.change<AVX512Lanes>(signal, value);
}
#endif

// Widths on both sides of every lane group and word boundary, random
// values (dense changes), values that change a bit or two (sparse ones),
// times that stand still and jump, and the switch: the vector code counts
// every bit as the scalar code does, and every bit's times add up to the
// stretch.
TEST(SwitchingActivity, VectorLanesCountAsTheScalarOnes) {
#if QUORV_TAV_AVX512_ACTIVITY
  if (!processorHasAVX512F())
    GTEST_SKIP() << "this processor has no AVX-512";
  const std::vector<uint32_t> widths = {1, 7, 8, 9, 63, 64, 65, 100, 130};
  std::vector<quorv::test::TapSpec> taps;
  for (uint32_t bits : widths)
    taps.push_back({{"s" + std::to_string(bits)}, bits});
  TraceModelDescription model("m", taps, 64);
  TapSelection everything(*model.info.traceInfo, {}, std::nullopt);
  SwitchingActivity scalar(*model.info.traceInfo, everything);
  SwitchingActivity vector(*model.info.traceInfo, everything);

  std::mt19937_64 random(7);
  // One snapshot record a tap, as the storage gives them.
  auto snapshot = [&] {
    std::vector<uint64_t> records;
    for (size_t tap = 0; tap < widths.size(); ++tap) {
      records.push_back(tap);
      for (uint64_t w = 0; w < TraceModelDescription::valueWords(widths[tap]);
           ++w)
        records.push_back(random());
    }
    return records;
  };
  std::vector<uint64_t> first = snapshot();
  scalar.start(100, first.data(), first.size());
  vector.start(100, first.data(), first.size());
  std::vector<std::vector<uint64_t>> values(widths.size());
  for (size_t tap = 0; tap < widths.size(); ++tap)
    values[tap].assign(TraceModelDescription::valueWords(widths[tap]), 0);
  uint64_t time = 100;
  for (int change = 0; change < 20000; ++change) {
    if (random() % 3 == 0)
      time += random() % 1000;
    scalar.advance(time);
    vector.advance(time);
    size_t tap = random() % widths.size();
    for (uint64_t &word : values[tap])
      word = change % 2 ? random() : word ^ (uint64_t(1) << (random() % 64));
    const SwitchingActivity::Signal &signal = scalar.signals()[tap];
    scalar.change(signal, values[tap].data());
    changeWithAVX512(vector, signal, values[tap].data());
    if (change % 997 == 0) {
      scalar.switchOff(time);
      vector.switchOff(time);
      time += 50;
      std::vector<uint64_t> on = snapshot();
      scalar.switchOn(time, on.data(), on.size());
      vector.switchOn(time, on.data(), on.size());
      for (size_t t = 0, p = 0; t < widths.size(); ++t, ++p)
        for (uint64_t &word : values[t])
          word = on[++p];
    }
  }
  uint64_t end = time + 10;
  ASSERT_EQ(scalar.duration(end), end - 100);
  for (size_t tap = 0; tap < widths.size(); ++tap)
    for (uint32_t bit = 0; bit < widths[tap]; ++bit) {
      SCOPED_TRACE("tap " + std::to_string(tap) + " bit " +
                   std::to_string(bit));
      SwitchingActivity::Counts a =
          scalar.counts(scalar.signals()[tap], bit, end);
      SwitchingActivity::Counts b =
          vector.counts(vector.signals()[tap], bit, end);
      EXPECT_EQ(a.t0, b.t0);
      EXPECT_EQ(a.t1, b.t1);
      EXPECT_EQ(a.tx, b.tx);
      EXPECT_EQ(a.tc, b.tc);
      EXPECT_EQ(a.t0 + a.t1 + a.tx, end - 100);
      EXPECT_GT(a.tc, 0u);
    }
#else
  GTEST_SKIP() << "built without the AVX-512 code";
#endif
}

} // namespace
