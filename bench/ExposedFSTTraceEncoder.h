//===- ExposedFSTTraceEncoder.h - FST writer's hooks in reach --*- C++ -*-===//
//
// The encoder benchmark drives the FST writer's hooks on its own thread, with
// the prepared buffers of the workload, as it drives the VCD writer's.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_BENCH_EXPOSEDFSTTRACEENCODER_H
#define QUORV_TAV_BENCH_EXPOSEDFSTTRACEENCODER_H

#include "FSTTraceEncoder.h"

namespace quorv::bench {

class ExposedFSTTraceEncoder : public tav::runtime::impl::FSTTraceEncoder {
public:
  using FSTTraceEncoder::encode;
  using FSTTraceEncoder::finalize;
  using FSTTraceEncoder::FSTTraceEncoder;
  using FSTTraceEncoder::initialize;
  using FSTTraceEncoder::startUpWorker;
};

} // namespace quorv::bench

#endif
