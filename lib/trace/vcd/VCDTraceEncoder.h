//===- VCDTraceEncoder.h - Trace buffers to a VCD file ---------*- C++ -*-===//
//
// Writes a Value Change Dump file with a time unit of one femtosecond. The
// header and the initial values are written on the simulation thread by
// `initialize`, the value changes on the worker thread by `encode`, the
// final time on the simulation thread by `finalize`, after the join; that
// order alone separates the two threads' use of the file. The header with
// the initial values and the final line each go to the file's descriptor in
// one write, the text of each buffer in slices of whole steps of about the
// size of the processor's level 2 cache, with no buffer in between: what a
// flush waits for is in the kernel once the worker has encoded it.
//
// A size limit keeps whole steps, a step being a timestamp line and the
// lines after it: the file ends right before the first timestamp line whose
// step would take it past the limit. The text of a step that began in an
// earlier buffer and outgrows the limit in a later one is cut back off a
// regular file; a FIFO or a device keeps what it was given.
//
// A trace in pieces (TracePieces) begins each piece with the header, the
// time of the cut and every traced value then, the snapshot's; the piece
// before ends with that time as its final line. A size limit counts the
// bytes of every piece.
//
// A trace that keeps the last stretch of its run (TraceRecorder) writes the
// header alone at initialisation. At each write its file is cut back to the
// header and the recording encoded after it, by the worker at a flush or a
// fatal error, by the thread that ends the trace after the join otherwise;
// a FIFO or a device gets the recording once, at the end.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_VCDTRACEENCODER_H
#define QUORV_TAV_RUNTIME_VCDTRACEENCODER_H

#include "support/Messages.h"
#include "trace/TraceEncoder.h"
#include "trace/vcd/VCDSignalTable.h"

#include "llvm/ADT/SmallVector.h"

#include <optional>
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
  /// The file's lines up to "$enddefinitions $end", which every piece of a
  /// trace in pieces begins with.
  std::string headerLines();

  // Each hook runs where TraceEncoder's declaration says (worker, exit
  // handler, fatal path or forked child) and keeps its limits.
  bool initialize(const TavState *state) override;
  void startUpWorker() override;
  void encode(TraceBuffer &buffer) override;
  void finalize(const TavState *state) override;
  bool beginPiece(const std::string &path, uint64_t time,
                  TraceFile::Identity &closed) override;
  void abandonOutput() override;
  void closeOutputBeforeAbort() override;
  bool beginRecordedFile(bool onWorker, bool last) override;
  void endRecordedFile(uint64_t time) override;
  void reportMalformed(llvm::StringRef what) override;

  std::string traceFilePath;
  std::vector<VCDSignalTableEntry> signalTable;
  llvm::SmallVector<char, 0> encodeBuffer;
  /// The text after which a slice of a buffer's changes is written.
  const size_t sliceBytes;
  int64_t currentStep = -1;

private:
  /// The last timestamp line of a text: where it starts, and its time.
  struct Stamp {
    const char *line = nullptr;
    uint64_t time = 0;
  };

  /// The final timestamp line, unless the size limit ended the file.
  void writeFinalLine(uint64_t time, bool onSimulationThread);
  /// Appends the text of a buffer of a section other than the changes.
  char *appendSection(char *out, const TraceBuffer &buffer, Stamp &stamp);
  /// Writes `size` bytes of text, whole lines whose last timestamp line is
  /// `stamp`, keeping to the size limit; the first `whole` bytes are
  /// written whatever the limit.
  void writeText(const char *text, size_t size, const Stamp &stamp,
                 bool onSimulationThread, size_t whole = 0);

  // The file's bytes so far, and the start and time of its last timestamp
  // line, where a step that outgrows the size limit is cut back. The
  // simulation thread's until the worker starts and after the join, the
  // worker's in between, as the file is.
  uint64_t bytesWritten = 0;
  // The bytes of the pieces before the one being written, of a trace in
  // pieces, which a size limit counts too.
  uint64_t earlierPiecesBytes = 0;
  std::optional<uint64_t> lastStampTime;
  uint64_t lastStampOffset = 0;
  // The bytes of the header, after which a recorded file is written anew
  // at each write; and whether the thread writing it is the simulation
  // thread (or the exit handler's, or a fatal error's) rather than the
  // worker.
  uint64_t headerBytes = 0;
  bool recordedOnSimulationThread = false;
  // The header of a file that begins with it alone, which each write of a
  // recorded file begins with again.
  std::string recordedHeader;

  MalformedBufferReport reportMalformedBuffer;
};

} // namespace quorv::tav::runtime::impl

#endif
