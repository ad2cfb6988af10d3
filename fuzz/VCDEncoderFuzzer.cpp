//===- VCDEncoderFuzzer.cpp - Arbitrary trace buffers into the VCD writer -===//
//
// Buffers with any words (tap indices out of range, records running past
// `size`) and any step markers go through `encode`. Each buffer's data is
// allocated to exactly `size` words and the signal table to exactly the taps,
// so a read outside either is an AddressSanitizer report. The file must hold
// nothing but timestamp lines and value lines of declared signals after its
// definitions.
//
//===----------------------------------------------------------------------===//

#include "FuzzVCDEncoder.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace quorv;
using fuzz::fail;
using tav::runtime::impl::TraceBuffer;
using tav::runtime::impl::TraceStepMarker;

namespace {

constexpr const char *Name = "VCDEncoderFuzzer";

bool isTimestamp(const std::string &line) {
  if (line.empty() || line[0] != '#')
    return false;
  size_t digits = line.size() > 1 && line[1] == '-' ? 2 : 1;
  return line.size() > digits &&
         line.find_first_not_of("0123456789", digits) == std::string::npos;
}

/// True if `line` is a value line of the signal with identifier character
/// `id` and width `bits`. Only single-character codes occur here.
bool isValueLine(const std::string &line, char id, uint32_t bits) {
  if (line.back() != id)
    return false;
  if (bits == 1)
    return line.size() == 2 && (line[0] == '0' || line[0] == '1');
  if (bits == 0 && line.size() == 1)
    return true;
  size_t digits = bits == 0 ? 1 : bits;
  if (line.size() != digits + 3 || line[0] != 'b' || line[digits + 1] != ' ')
    return false;
  return line.find_first_not_of("01", 1) == digits + 1;
}

void checkChanges(const test::TraceModelDescription &model,
                  const std::string &file) {
  static const std::string definitionsEnd = "$enddefinitions $end\n#0\n";
  size_t start = file.find(definitionsEnd);
  if (start == std::string::npos)
    fail(Name, "the definitions are not closed");
  start += definitionsEnd.size();
  while (start < file.size()) {
    size_t end = file.find('\n', start);
    if (end == std::string::npos)
      fail(Name, "the file does not end with a newline");
    std::string line = file.substr(start, end - start);
    start = end + 1;
    if (line.empty())
      fail(Name, "empty line");
    if (isTimestamp(line))
      continue;
    bool known = false;
    for (size_t tap = 0; tap < model.numTaps() && !known; ++tap)
      known = isValueLine(line, static_cast<char>(33 + tap), model.bits(tap));
    if (!known)
      fail(Name, "a line that is neither a timestamp nor a value: " + line);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);

  // Up to 40 taps keep every identifier code a single character.
  std::vector<test::TapSpec> tapList(
      input.ConsumeIntegralInRange<size_t>(0, 40));
  for (size_t i = 0; i < tapList.size(); ++i) {
    tapList[i].names = {"s" + std::to_string(i)};
    tapList[i].bits = input.ConsumeBool()
                          ? input.ConsumeIntegralInRange<uint32_t>(0, 2)
                          : input.ConsumeIntegralInRange<uint32_t>(0, 1100);
  }
  test::TraceModelDescription model("fuzz", std::move(tapList), 1);
  fuzz::FuzzedVCDFile file(Name, model);
  file.encoder.startUpWorker();

  unsigned numBuffers = input.ConsumeIntegralInRange<unsigned>(1, 4);
  for (unsigned b = 0; b < numBuffers; ++b) {
    uint32_t words = input.ConsumeIntegralInRange<uint32_t>(1, 64);
    TraceBuffer buffer(words);
    // Exactly `size` words: no room behind the records, not even the
    // sentinel, which `encode` has no business reading.
    buffer.data.reset(new uint64_t[words]());
    buffer.size = words;
    for (uint32_t i = 0; i < words; ++i)
      buffer.data[i] =
          input.ConsumeBool()
              ? input.ConsumeIntegralInRange<uint64_t>(0, model.numTaps())
              : input.ConsumeIntegral<uint64_t>();
    // The step counts are the base's own, counted up from 0 one step at a
    // time, so they stay far from overflow; only the buffer's words and
    // markers are the model's.
    buffer.firstStep =
        input.ConsumeIntegralInRange<int64_t>(-1, INT64_C(1) << 62);
    buffer.firstTime = input.ConsumeIntegral<uint64_t>();
    // Markers anywhere, also inside records and past them: a model whose
    // records are not the widths it declared puts them there.
    size_t numMarkers = input.ConsumeIntegralInRange<size_t>(0, 8);
    for (size_t m = 0; m < numMarkers; ++m) {
      TraceStepMarker marker;
      marker.offset = input.ConsumeBool()
                          ? input.ConsumeIntegralInRange<uint32_t>(0, words + 1)
                          : input.ConsumeIntegral<uint32_t>();
      marker.time = input.ConsumeIntegral<uint64_t>();
      marker.numSteps = input.ConsumeIntegral<uint32_t>();
      buffer.stepMarkers.push_back(marker);
    }
    file.encoder.encode(buffer);
  }
  file.encoder.windDownWorker();
  checkChanges(model, file.finish());
  return 0;
}
