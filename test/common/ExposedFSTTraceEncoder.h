//===- ExposedFSTTraceEncoder.h - FST writer hooks in reach -----*- C++ -*-===//
//
// Benchmarks and tests drive the FST writer's hooks on their own thread, with
// buffers they fill themselves, as they drive the VCD writer's.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_EXPOSEDFSTTRACEENCODER_H
#define QUORV_TAV_TEST_EXPOSEDFSTTRACEENCODER_H

#include "FSTTraceEncoder.h"

namespace quorv::test {

class ExposedFSTTraceEncoder : public tav::runtime::impl::FSTTraceEncoder {
public:
  using FSTTraceEncoder::encode;
  using FSTTraceEncoder::finalize;
  using FSTTraceEncoder::FSTTraceEncoder;
  using FSTTraceEncoder::initialize;
  using FSTTraceEncoder::startUpWorker;
};

} // namespace quorv::test

#endif
