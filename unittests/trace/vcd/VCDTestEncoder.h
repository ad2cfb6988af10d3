//===- VCDTestEncoder.h - State and buffers for VCD tests -----*- C++ -*-===//
//
// Unit tests drive the writer's hooks directly on the test's thread, with
// buffers they fill by hand, so that every record layout (also malformed
// ones) can be put in front of `encode`.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_UNITTESTS_VCDTESTENCODER_H
#define QUORV_TAV_UNITTESTS_VCDTESTENCODER_H

#include "ChildProcess.h"
#include "ExpectedVCD.h"
#include "ExposedVCDTraceEncoder.h"
#include "ModelDriver.h"
#include "ScratchDirectory.h"
#include "StateBlock.h"
#include "TraceModelDescription.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quorv::test {

/// A full buffer as the base hands it to `encode`.
inline tav::runtime::impl::TraceBuffer
makeBuffer(const std::vector<uint64_t> &records, int64_t firstStep,
           uint64_t firstTime,
           std::vector<tav::runtime::impl::TraceStepMarker> markers = {}) {
  tav::runtime::impl::TraceBuffer buffer(static_cast<uint32_t>(records.size()));
  std::copy(records.begin(), records.end(), buffer.data.get());
  buffer.size = static_cast<uint32_t>(records.size());
  buffer.firstStep = firstStep;
  buffer.firstTime = firstTime;
  buffer.stepMarkers = std::move(markers);
  return buffer;
}

/// The file an encoder writes when its hooks run one after another on this
/// thread: restricted to `coverage`, initialised with the `initial` values
/// in the state, handed `buffers` in order and finalised at `finalTime`;
/// "<not opened>" when the file cannot be opened.
inline std::string
encodeToFile(const TraceModelDescription &model, const std::string &path,
             const std::vector<Change> &initial,
             std::vector<tav::runtime::impl::TraceBuffer> buffers,
             uint64_t finalTime,
             const tav::runtime::impl::TraceCoverage &coverage = {}) {
  StateBlock block(model);
  ModelDriver state(model, block.header());
  for (const Change &change : initial)
    state.setValue(change);
  ExposedVCDTraceEncoder encoder(&model.info, state.header, path, false);
  encoder.setCoverage(coverage);
  if (!encoder.initialize(state.header))
    return "<not opened>";
  encoder.startUpWorker();
  for (tav::runtime::impl::TraceBuffer &buffer : buffers)
    encoder.encode(buffer);
  encoder.windDownWorker();
  state.setTime(finalTime);
  encoder.finalize(state.header);
  return readWholeFile(path);
}

/// The whole file of an encoder that is initialised and finalised at once:
/// header, initial values and the final time.
inline std::string writeHeaderOnly(const TraceModelDescription &model) {
  ScratchDirectory dir;
  return encodeToFile(model, dir.file("h.vcd"), {}, {}, 0);
}

} // namespace quorv::test

#endif
