//===- SAIFTraceEncoder.h - Switching activity to a SAIF file --*- C++ -*-===//
//
// Writes the switching activity of the traced signals as a SAIF 2.0 file
// (IEEE 1801, Annex I), the input of power analysis: per bit the time at 0,
// at 1 and unknown, and the number of toggles, over the traced stretch (from
// initialisation or the window's opening to the end of the trace). The
// simulation thread does what it does for a VCD trace; the worker counts the
// changes of every buffer (SwitchingActivity) and writes nothing while the
// run goes on, so the file does not grow with the run.
//
// The file is written whole at each flush, by the worker, and at the end of
// the trace, by the thread that ends it: as a new file renamed over the old
// one, so that a reader never sees half a file. A FIFO or a device gets the
// file once, at the end.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_SAIFTRACEENCODER_H
#define QUORV_TAV_RUNTIME_SAIFTRACEENCODER_H

#include "support/Messages.h"
#include "trace/TraceEncoder.h"
#include "trace/saif/SwitchingActivity.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorv::tav::runtime::impl {

class SAIFTraceEncoder : public TraceEncoder {
public:
  SAIFTraceEncoder(const TavRuntimeModelInfo *modelInfo, TavState *state,
                   const std::string &traceFilePath, bool debug);
  ~SAIFTraceEncoder() override;

  /// The identifier of a name piece as the file gives it: shown as the VCD
  /// file shows it, with a backslash before every character other than a
  /// letter, a digit or '_'.
  static void appendIdentifier(std::string &out, llvm::StringRef piece);

protected:
  // Each hook runs where TraceEncoder's declaration says (worker, exit
  // handler, fatal path or forked child) and keeps its limits.
  bool initialize(const TavState *state) override;
  void startUpWorker() override;
  void encode(TraceBuffer &buffer) override;
  void finalize(const TavState *state) override;
  void abandonOutput() override;
  void flushOutput(uint64_t time) override;
  void closeOutputBeforeAbort() override;

private:
  /// One piece of the file between two writes: constant text, or the
  /// entries of every bit of one net.
  struct Piece {
    /// `text` from `at`, `length` bytes: the text, or for a net the
    /// indentation, the entry's parenthesis and the net's name.
    size_t at;
    size_t length;
    /// The tap of a net; absent for text.
    std::optional<uint64_t> tap;
  };

  /// Makes the pieces of the instances and nets of every declared name.
  void layOut();
  /// Writes the whole file of the stretch up to `end`, as of the thread
  /// that writes (the simulation thread's, the exit handler's or a fatal
  /// error's, unless `onWorker`).
  /// Worker, the ending thread or the fatal path (`beforeAbort`): allocates
  /// nothing, waits for no thread; takes the claims' lock only when not
  /// `beforeAbort`.
  void writeFile(uint64_t end, bool onWorker, bool beforeAbort);
  void applySection(const TraceBuffer &buffer);

  std::string traceFilePath;
  /// The counts, made by `initialize`; the simulation thread's until the
  /// worker starts and after the join, the worker's in between.
  std::unique_ptr<SwitchingActivity> activity;
  int64_t currentStep = -1;
  /// The header up to the date, and from the date up to the duration.
  std::string headerBeforeDate, headerBeforeDuration;
  /// The constant text of the instances and nets, and its pieces in file
  /// order.
  std::string text;
  std::vector<Piece> pieces;
  /// Where the file's text is put together before it is written.
  std::unique_ptr<char[]> chunk;

  MalformedBufferReport reportMalformedBuffer;
};

} // namespace quorv::tav::runtime::impl

#endif
