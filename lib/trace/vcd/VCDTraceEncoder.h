//===- VCDTraceEncoder.h - Trace buffers to a VCD file ---------*- C++ -*-===//
//
// Writes a Value Change Dump file with a time unit of one femtosecond. The
// header and the initial values are written on the simulation thread by
// `initialize`, the value changes on the worker thread by `encode`, the
// final time on the simulation thread by `finalize`, after the join; that
// order alone separates the two threads' use of the file.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_VCDTRACEENCODER_H
#define QUORV_TAV_RUNTIME_VCDTRACEENCODER_H

#include "support/Messages.h"
#include "trace/TraceEncoder.h"
#include "trace/vcd/VCDSignalTable.h"

#include "llvm/ADT/SmallVector.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace quorv::tav::runtime::impl {

class VCDTraceEncoder : public TraceEncoder {
public:
  static constexpr size_t FileBufferSize = 32768;

  VCDTraceEncoder(const TavRuntimeModelInfo *modelInfo, TavState *state,
                  const std::string &traceFilePath, bool debug);
  ~VCDTraceEncoder() override;

protected:
  /// One entry per tap, in tap order.
  void initSignalTable();
  /// Writes the scope and variable declarations of all tap names.
  void createHierarchy();

  bool initialize(const TavState *state) override;
  void startUpWorker() override;
  void encode(TraceBuffer &buffer) override;
  void windDownWorker() override;
  void finalize(const TavState *state) override;
  void abandonOutput() override;
  void flushOutput() override;

  std::string traceFilePath;
  std::vector<VCDSignalTableEntry> signalTable;
  std::ofstream traceFile;
  std::unique_ptr<char[]> traceFileBuffer;
  llvm::SmallVector<char, 0> encodeBuffer;
  int64_t currentStep = -1;

private:
  /// Reports a failed write, if the stream has seen one.
  void checkWrites();

  MalformedBufferReport reportMalformedBuffer;
};

} // namespace quorv::tav::runtime::impl

#endif
