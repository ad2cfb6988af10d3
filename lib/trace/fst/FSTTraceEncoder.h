//===- FSTTraceEncoder.h - Trace buffers to an FST file --------*- C++ -*-===//
//
// Writes the waveform of the VCD writer into a Fast Signal Trace file, the
// compressed format of GTKWave, through its writer library. The declarations
// and the initial values are made on the simulation thread by `initialize`,
// the value changes on the worker thread by `encode`, the final time and the
// closing on the simulation thread by `finalize`, after the join; that order
// alone separates the two threads' use of the writer. The library's own
// writer thread stays off: our worker is the one that encodes, and each
// block that fills is packed by the writer's FSTBlockPacker, on the worker
// (or the simulation thread, for the last block) and the helper threads
// that all FST writers of the process share.
//
// A trace in pieces (TracePieces) opens the next file, completes the piece
// with the time of the cut, names the new file (made without a name, where
// the file system can) and makes a writer of the piece's own over it, which
// begins with the values at the cut.
//
// A trace that keeps the last stretch of its run (TraceRecorder) declares
// its signals at initialisation and writes nothing more until its first
// write. A write at a flush or a fatal error closes the writer, the file
// complete; the next write makes a new writer over the same file.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_FSTTRACEENCODER_H
#define QUORV_TAV_RUNTIME_FSTTRACEENCODER_H

#include "support/Messages.h"
#include "trace/TraceEncoder.h"
#include "trace/fst/FSTBlockPacker.h"
#include "trace/fst/FSTWriterFiles.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorv::tav::runtime::impl {

class FSTTraceEncoder : public TraceEncoder {
public:
  /// Flushes each block on `flushThreads` threads (at least 1), the worker
  /// included.
  FSTTraceEncoder(const TavRuntimeModelInfo *modelInfo, TavState *state,
                  const std::string &traceFilePath, bool debug,
                  uint32_t flushThreads);
  ~FSTTraceEncoder() override;

  /// The thread count of the flush when `fstThreads` is not given: half the
  /// cores the process may run on, rounded up, at most 8.
  static uint32_t defaultFlushThreads();

protected:
  /// One traced signal; entry i describes tap i.
  struct Signal {
    /// Byte offset of the value in the model storage.
    uint64_t stateOffset;
    /// Width in bits.
    uint32_t numBits;
    /// The writer's handle of the tap's first name; its other names are
    /// aliases of it.
    uint32_t handle;
  };

  bool initialize(const TavState *state) override;
  void startUpWorker() override;
  void encode(TraceBuffer &buffer) override;
  void finalize(const TavState *state) override;
  bool beginPiece(const std::string &path, uint64_t time,
                  TraceFile::Identity &closed) override;
  void abandonOutput() override;
  void flushOutput(uint64_t time) override;
  void closeOutputBeforeAbort() override;
  bool canCloseOutputOnFailingWorker() const override;
  bool beginRecordedFile(bool onWorker, bool last) override;
  void endRecordedFile(uint64_t time) override;
  void reportMalformed(llvm::StringRef what) override;

  std::string traceFilePath;
  /// The files of the writer; made by `initialize`.
  std::unique_ptr<FSTWriterFiles> files;
  std::vector<Signal> signalTable;
  /// The writer's context; null while no file is open.
  void *writer = nullptr;
  /// Binary digits of one value, as wide as the widest signal.
  std::unique_ptr<char[]> valueText;
  int64_t currentStep = -1;
  /// 0 flushes with the writer library's own serial loop (the reference of
  /// the benchmarks and tests).
  uint32_t flushThreads;
  /// Bytes of value changes that fill a block; 0 keeps the library's size.
  size_t blockSize = 0;
  std::unique_ptr<FSTBlockPacker> packer;

private:
  // Worker thread, then the simulation thread after the join: a flush asked
  // for a new block, which begins at `heldTime` once a value change follows
  // it (see `flushOutput`).
  bool flushRequested = false;
  std::optional<uint64_t> heldTime;

  // Worker thread, then the simulation thread after the join: the time of
  // the last time change, and of the one at which the writer library
  // stopped the file at its size limit.
  std::optional<uint64_t> lastTimeChange;
  std::optional<uint64_t> limitMetAt;
  // The file has values: those at initialisation or a section's.
  bool valuesEmitted = false;
  // The bytes of the pieces before the one being written, of a trace in
  // pieces, which a size limit counts too.
  uint64_t earlierPiecesBytes = 0;

  static void onFileFailure(void *encoder, int error);
  /// Makes the writer, its files and its packer, and declares the signals;
  /// `first` for the trace's first writer, whose making is a debug line.
  /// False, with the errno value of the failure (0 if unknown) in `error`,
  /// when the writer cannot be made.
  bool createWriter(bool first, int &error);
  /// `keepPacker` for the writer of the next piece.
  void closeWriter(bool keepPacker = false);
  /// Ends the file at `time` and closes the writer: the file is complete.
  void completeWriter(uint64_t time, bool keepPacker = false);
  void declareSignals();
  void emitValue(const Signal &signal, const unsigned char *bytes);
  void emitTime(uint64_t time);
  void emitHeldTimeInNewBlock();
  /// The writer library's time change, noting when it meets the size limit.
  void emitTimeChange(uint64_t time);
  /// Once the size limit stopped the file: closes it, complete, and warns.
  void closeAtSizeLimit();
  template <typename IsTraced>
  void encodeChanges(const TraceBuffer &buffer, IsTraced isTraced);
  void encodeSection(const TraceBuffer &buffer);
  /// Every traced signal turns unknown at the current time.
  void emitUnknownValues();

  MalformedBufferReport reportMalformedBuffer;
};

} // namespace quorv::tav::runtime::impl

#endif
