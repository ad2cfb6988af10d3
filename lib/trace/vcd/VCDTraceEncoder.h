//===- VCDTraceEncoder.h - Trace buffers to a VCD file ---------*- C++ -*-===//
//
// Writes a Value Change Dump file with a time unit of one femtosecond. The
// header and the initial values are written on the simulation thread by
// `initialize`, the value changes on the worker thread by `encode`, the
// final time on the simulation thread by `finalize`, after the join; that
// order alone separates the two threads' use of the file. The header with
// the initial values, the text of each buffer and the final line each go to
// the file's descriptor in one write, with no buffer in between: what a
// flush waits for is in the kernel once the worker has encoded it.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_VCDTRACEENCODER_H
#define QUORV_TAV_RUNTIME_VCDTRACEENCODER_H

#include "support/Messages.h"
#include "trace/TraceEncoder.h"
#include "trace/vcd/VCDSignalTable.h"

#include "llvm/ADT/SmallVector.h"

#include <string>
#include <vector>

namespace quorv::tav::runtime::impl {

class VCDTraceEncoder : public TraceEncoder {
public:
  VCDTraceEncoder(const TavRuntimeModelInfo *modelInfo, TavState *state,
                  const std::string &traceFilePath, bool debug);

protected:
  /// One entry per tap, in tap order.
  void initSignalTable();
  /// Appends the scope and variable declarations of all tap names to `text`.
  void createHierarchy(std::string &text);

  bool initialize(const TavState *state) override;
  void startUpWorker() override;
  void encode(TraceBuffer &buffer) override;
  void finalize(const TavState *state) override;
  void abandonOutput() override;

  std::string traceFilePath;
  std::vector<VCDSignalTableEntry> signalTable;
  llvm::SmallVector<char, 0> encodeBuffer;
  int64_t currentStep = -1;

private:
  MalformedBufferReport reportMalformedBuffer;
};

} // namespace quorv::tav::runtime::impl

#endif
