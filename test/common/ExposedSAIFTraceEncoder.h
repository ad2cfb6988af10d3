//===- ExposedSAIFTraceEncoder.h - SAIF writer hooks in reach --*- C++ -*-===//
//
// Benchmarks drive the SAIF writer's hooks directly on their own thread,
// with buffers they fill themselves, as they drive the VCD writer's.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_EXPOSEDSAIFTRACEENCODER_H
#define QUORV_TAV_TEST_EXPOSEDSAIFTRACEENCODER_H

#include "trace/saif/SAIFTraceEncoder.h"

namespace quorv::test {

class ExposedSAIFTraceEncoder : public tav::runtime::impl::SAIFTraceEncoder {
public:
  using SAIFTraceEncoder::encode;
  using SAIFTraceEncoder::finalize;
  using SAIFTraceEncoder::flushOutput;
  using SAIFTraceEncoder::initialize;
  using SAIFTraceEncoder::SAIFTraceEncoder;
  using SAIFTraceEncoder::startUpWorker;
};

} // namespace quorv::test

#endif
