//===- ExposedVCDTraceEncoder.h - VCD writer hooks in reach -----*- C++ -*-===//
//
// Tests, fuzzers and benchmarks drive the writer's hooks directly on their
// own thread, with buffers they fill themselves, so that any record layout
// can be put in front of `encode` without a worker in between.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_EXPOSEDVCDTRACEENCODER_H
#define QUORV_TAV_TEST_EXPOSEDVCDTRACEENCODER_H

#include "trace/vcd/VCDTraceEncoder.h"

#include <vector>

namespace quorv::test {

class ExposedVCDTraceEncoder : public tav::runtime::impl::VCDTraceEncoder {
public:
  using VCDTraceEncoder::encode;
  using VCDTraceEncoder::finalize;
  using VCDTraceEncoder::initialize;
  using VCDTraceEncoder::initSignalTable;
  using VCDTraceEncoder::startUpWorker;
  using VCDTraceEncoder::VCDTraceEncoder;
  using VCDTraceEncoder::windDownWorker;

  const std::vector<tav::runtime::impl::VCDSignalTableEntry> &table() const {
    return signalTable;
  }
};

} // namespace quorv::test

#endif
