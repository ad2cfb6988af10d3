//===- ExposedFSTTraceEncoder.h - FST writer hooks in reach -----*- C++ -*-===//
//
// Benchmarks and tests drive the FST writer's hooks on their own thread, with
// buffers they fill themselves, as they drive the VCD writer's.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_EXPOSEDFSTTRACEENCODER_H
#define QUORV_TAV_TEST_EXPOSEDFSTTRACEENCODER_H

#include "trace/fst/FSTTraceEncoder.h"

namespace quorv::test {

class ExposedFSTTraceEncoder : public tav::runtime::impl::FSTTraceEncoder {
public:
  /// `flushThreads` 0 flushes with the writer library's own loop; a
  /// `blockSize` of 0 keeps the library's block size.
  ExposedFSTTraceEncoder(const TavRuntimeModelInfo *modelInfo, TavState *state,
                         const std::string &traceFilePath,
                         uint32_t flushThreads, size_t blockSize = 0)
      : FSTTraceEncoder(modelInfo, state, traceFilePath, false, flushThreads) {
    this->blockSize = blockSize;
  }

  using FSTTraceEncoder::encode;
  using FSTTraceEncoder::finalize;
  using FSTTraceEncoder::initialize;
  using FSTTraceEncoder::startUpWorker;
};

} // namespace quorv::test

#endif
