//===- VCDTestEncoder.h - State and buffers for VCD tests -----*- C++ -*-===//
//
// Unit tests drive the writer's hooks directly on the test's thread, with
// state blocks and buffers they fill by hand, so that every record layout
// (also malformed ones) can be put in front of `encode`.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_UNITTESTS_VCDTESTENCODER_H
#define QUORV_TAV_UNITTESTS_VCDTESTENCODER_H

#include "ChildProcess.h"
#include "ExposedVCDTraceEncoder.h"
#include "ScratchDirectory.h"
#include "TraceModelDescription.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace quorv::test {

using TestVCDEncoder = ExposedVCDTraceEncoder;

/// A zero-filled state block for a description: the header, then the
/// storage.
class TestState {
public:
  explicit TestState(const TraceModelDescription &model)
      : model(model), words(4 + (model.info.numStateBytes + 7) / 8) {}

  TavState *header() { return reinterpret_cast<TavState *>(words.data()); }
  unsigned char *storage() {
    return reinterpret_cast<unsigned char *>(words.data() + 4);
  }
  void setTime(uint64_t time) { std::memcpy(storage(), &time, 8); }
  void setValue(size_t tap, const std::vector<uint64_t> &value) {
    std::copy(value.begin(), value.end(),
              reinterpret_cast<uint64_t *>(storage() + model.stateOffset(tap)));
  }

private:
  const TraceModelDescription &model;
  std::vector<uint64_t> words;
};

/// A full buffer as the base hands it to `encode`.
inline tav::runtime::impl::TraceBuffer
makeBuffer(const std::vector<uint64_t> &records, int64_t firstStep,
           int64_t firstTime,
           std::vector<tav::runtime::impl::TraceStepMarker> markers = {}) {
  tav::runtime::impl::TraceBuffer buffer(static_cast<uint32_t>(records.size()));
  std::copy(records.begin(), records.end(), buffer.data.get());
  buffer.size = static_cast<uint32_t>(records.size());
  buffer.firstStep = firstStep;
  buffer.firstTime = firstTime;
  buffer.stepMarkers = std::move(markers);
  return buffer;
}

/// The file's header as the writer produces it, around the declarations of
/// the model's scope.
inline std::string vcdHeader(const std::string &shownModelName,
                             const std::string &declarations) {
  return "$version\n    Some cryptic TavRuntime magic\n$end\n"
         "$timescale 1fs $end\n"
         "$scope module " +
         shownModelName + " $end\n" + declarations +
         "$upscope $end\n$enddefinitions $end\n#0\n";
}

/// The whole file of an encoder that is initialised and finalised at once:
/// header, initial values and the final time.
inline std::string writeHeaderOnly(const TraceModelDescription &model) {
  ScratchDirectory dir;
  TestState state(model);
  TestVCDEncoder encoder(&model.info, state.header(), dir.file("h.vcd"), false);
  if (!encoder.initialize(state.header()))
    return "<not opened>";
  encoder.finalize(state.header());
  return readWholeFile(dir.file("h.vcd"));
}

} // namespace quorv::test

#endif
