//===- TraceEncoder.h - What the simulation thread decides of a trace ---===//
//
// The encoder lends one buffer at a time to the model, records step markers,
// decides what of the run is traced (the window, the host's switch, the size
// limit, the recorder's stretch) and where a trace in pieces goes on in a
// new file (TracePieces), and hands each full buffer over to the
// trace's worker (trace/BufferHandOff.h), which passes it to the subclass's
// `encode`. The simulation thread waits only while every buffer is queued or
// being encoded. The hand-off owns the trace's thread and locks; the encoder
// has none of its own.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_TRACEENCODER_H
#define QUORV_TAV_RUNTIME_TRACEENCODER_H

#include "quorv/TavRuntime.h"
#include "trace/BufferHandOff.h"
#include "trace/LiveTraces.h"
#include "trace/StorageSnapshot.h"
#include "trace/TapSelection.h"
#include "trace/TraceBuffer.h"
#include "trace/TraceCoverage.h"
#include "trace/TraceFile.h"
#include "trace/TracePieces.h"
#include "trace/TraceRecorder.h"

#include "llvm/ADT/StringRef.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <pthread.h>

namespace quorv::tav::runtime::impl {

/// Told of each file written by a trace that keeps the last stretch of its
/// run.
class KeptStretchListener {
public:
  /// The file begins at `from`. On the thread that wrote it: the worker, the
  /// ending thread or the fatal path; may not wait for the trace, and only
  /// for locks held for moments.
  virtual void keptStretchWritten(uint64_t from) = 0;

protected:
  ~KeptStretchListener() = default;
};

class TraceEncoder : private HandOffWorker {
public:
  /// `modelInfo` must carry trace information. Sets the header's
  /// `traceBuffer` to the first buffer's data; `state` is the block the
  /// encoder traces until it is destroyed.
  TraceEncoder(const TavRuntimeModelInfo *modelInfo, TavState *state,
               uint32_t numBuffers, bool debug);
  /// Only releases: neither stops nor joins the worker nor writes, so
  /// `finish` must have run if `run` started a worker (in a forked child,
  /// `leaveToParent` stands in for it).
  ~TraceEncoder() override;
  TraceEncoder(const TraceEncoder &) = delete;
  TraceEncoder &operator=(const TraceEncoder &) = delete;

  /// Restricts the trace to part of the run before `run`; without it the
  /// trace is the full one.
  void setCoverage(const TraceCoverage &coverage);
  /// Before `run`, for an instance whose storage a checkpoint restored: the
  /// trace begins at the storage's time, not at 0.
  void startAtStorageTime() { startsAtStorageTime = true; }
  /// Before `run`: `listener` hears of every file the recorder writes, with
  /// debug messages on, and must outlive the encoder.
  void setKeptStretchListener(KeptStretchListener *listener) {
    keptStretchListener = listener;
  }
  /// The trace keeps the last stretch of its run (set by `setCoverage`).
  bool keepsLastStretch() const { return recorder != nullptr; }
  /// From any thread: where the kept stretch begins at the latest, as the
  /// worker last saw it; only moves on.
  uint64_t keptStretchFrom() const {
    return keptFrom.load(std::memory_order_relaxed);
  }
  /// Initialises the output and, on success, starts the worker. Does nothing
  /// while a worker runs.
  void run(TavState *state);
  /// Counts one evaluation step and, while tracing, records it; the step
  /// that passes an edge of the window opens it (dropping the records
  /// written before, which belong to earlier steps) or ends the trace.
  void step(const TavState *state);
  /// Takes the lent buffer, filled with `size` words, and returns the data of
  /// the buffer the model writes next. Outside the window or while switched
  /// off, that is the same buffer and its records are dropped.
  uint64_t *dispatch(uint32_t size);
  /// The host's switch, between evaluations: off hands over every record so
  /// far and then turns every traced signal unknown at the current time; on
  /// drops the records written while off and gives every traced signal its
  /// value from the storage. A call that does not change the switch, or one
  /// outside the window, writes nothing.
  void setEnabled(bool enabled);
  /// The host's cut, between evaluations: ends the piece being written at
  /// the current time and goes on in the file `path`, or in the next
  /// numbered piece without one. Does nothing while no file is written, and
  /// for a trace that keeps the last stretch of its run, which is one file.
  void split(std::optional<std::string> path);
  /// Ends the trace at the instance's deletion: hands over the last partial
  /// buffer, stops and joins the worker, and finalises the output. Later
  /// calls, and calls after `finishAtExit` ended the trace, do nothing.
  void finish(const TavState *state);
  /// Ends the trace at a normal exit of the process, from the exit handler's
  /// thread, as deletion would; the instance lives on untraced. A trace
  /// whose swap or flush the exiting thread interrupted (exit() from a
  /// signal handler) has no lent buffer to hand over: its worker is given a
  /// bounded time to write what was handed over. Does nothing on the
  /// encoder's own worker, which cannot wait for itself.
  /// Exit handler: waits for the worker, within a bound when the hand-off
  /// was interrupted; holds no lock of another trace meanwhile.
  void finishAtExit() { endTrace(header, TraceEnd::Exit); }
  /// Forked child, with no other thread running: the worker and the output
  /// belong to the parent. From here on swaps hand back the lent buffer at
  /// once, and `finish` lets go of the output without writing. Takes no
  /// lock and allocates nothing.
  void leaveToParent() {
    phase = Phase::LeftToParent;
    handOff.leaveToParent();
  }
  /// Hands over the records of the lent buffer up to the last step, moving
  /// the rest to its start and lowering the header's `traceBufferSize` to
  /// them, and returns once the worker has encoded everything handed over
  /// and called `flushOutput`; a trace that keeps the last stretch of its
  /// run writes its file whole instead, up to the last step, and keeps on
  /// recording. Does nothing while no worker runs.
  void flush(TavState *state);

  /// Which taps are traced and which of their names declared; set before
  /// `run`, then only read, by both threads.
  const TapSelection &selection() const { return tapSelection; }
  /// What became of the output, as the simulation thread sees it.
  using OutputStatus = TraceFile::Status;
  OutputStatus outputStatus() const { return traceFile.status(); }
  /// The path of the file being written: in a trace in pieces, the latest
  /// piece the worker has opened. Valid while the encoder lives.
  const std::string &tracePath() const { return pieces.currentPath(); }
  /// On the way into a fatal error, from any thread: lets the worker encode
  /// every buffer handed over and closes the output, waiting for the worker
  /// until `deadline` at most; a recorder's worker keeps them and then
  /// writes its file, up to the latest step handed over. An end of the
  /// trace that is closing the output on another thread (its deletion, the
  /// exit handler) is waited for, until `deadline` at most. On the trace's
  /// own worker, whose failure this is, what it has taken so far is written
  /// out: a recorder's file, or an output whose writer the failure did not
  /// interrupt. The lent buffer is never encoded: it may be the one whose
  /// check failed, or still being written by its model.
  /// Fatal path: waits until `deadline` at most, for the worker, for an end
  /// under way and for locks held only for moments.
  void drainBeforeAbort(std::chrono::steady_clock::time_point deadline);
  /// The first half of `drainBeforeAbort`, which waits for no worker: tells
  /// the worker to stop once it has encoded every buffer handed over. Run
  /// for every encoder first, so that all workers drain at once, and one
  /// that is stuck costs the others none of the wait.
  /// Fatal path: waits for the queue's lock until `deadline` at most.
  void stopWorkerBeforeAbort(std::chrono::steady_clock::time_point deadline);
  /// Before `stopWorkerBeforeAbort`, when the process keeps the steps lent
  /// to the model: if `failingThread` is the trace's simulation thread and it
  /// failed between two changes of the lent buffer, hands over a copy of the
  /// buffer's records up to its last step marker. The records of the step in
  /// progress are left out.
  /// Fatal path or rescue thread, with the simulation thread stopped: waits
  /// for a free buffer until `deadline` at most; never on the worker.
  void handOverStepsBeforeAbort(pthread_t failingThread,
                                std::chrono::steady_clock::time_point deadline);
  /// From now on the drain before an abort also ends each file as the end
  /// of a trace does, where the format has more to write than its blocks
  /// (VCD: the final timestamp line). For a process that keeps its traces
  /// through a signal.
  static void completeFilesBeforeAbort();
  /// After a rescue's drain: a trace whose worker has ended is complete, and
  /// the instance lives on untraced, should the host's handler let the
  /// process go on.
  /// Rescue thread: waits for no lock and for no thread but an ended worker.
  void settleAfterRescue();
  /// The ID of the instance that owns the encoder, for the messages about
  /// its trace file.
  void setOwnerID(uint64_t id) { traceFile.setOwnerID(id); }

  /// The model's simulation time: the first word of its storage, which
  /// a model with trace instrumentation keeps.
  static uint64_t simulationTime(const TavState *state) {
    uint64_t time;
    std::memcpy(&time, state + 1, sizeof(time));
    return time;
  }

  bool isTracing() const {
    return phase.load(std::memory_order_relaxed) == Phase::Tracing;
  }
  /// Simulation thread: the file is open, and its window has not opened yet.
  bool isWaitingForWindow() const { return isTracing() && waitingForWindow; }
  /// The trace ended while the instance lives on, its file whole: the window
  /// closed, or the file reached its size limit.
  bool wasCompletedEarly() const {
    return completedEarly.load() || sizeLimitReached();
  }
  /// The exit handler, or a signal's rescue, ended the trace: the file is
  /// complete, and the steps after it are not traced.
  bool wasCompletedAtExit() const { return completedAtExit.load(); }
  /// In a forked child: the trace stayed the parent's.
  bool wasLeftToParent() const {
    return phase.load(std::memory_order_relaxed) == Phase::LeftToParent;
  }

protected:
  /// Opens the output; false leaves the encoder discarding.
  virtual bool initialize(const TavState *state) = 0;
  /// Worker thread, first and last: may not wait for the simulation thread.
  virtual void startUpWorker() {}
  /// Worker thread, or the thread that writes a recorded file: may not wait
  /// for the simulation thread, nor allocate in the steady state.
  virtual void encode(TraceBuffer &buffer) { (void)buffer; }
  virtual void windDownWorker() {}
  /// Deletion, the window's close, or the exit handler, with the worker
  /// joined: may wait for the file, not for another trace.
  virtual void finalize(const TavState *state) { (void)state; }
  /// Forked child, with no other thread: releases the output opened by the
  /// parent without writing a byte to it. May take no lock the parent's
  /// threads may have held.
  virtual void abandonOutput() {}
  /// Worker thread, at a flush at `time`, that of the latest step: pushes
  /// everything encoded so far as far towards the file as the format allows
  /// (VCD: to the kernel; FST: to its writer library, which writes it as a
  /// block later; SAIF: a whole file of the activity up to `time`).
  virtual void flushOutput(uint64_t time) { (void)time; }
  /// Fatal path, after the worker has drained its queue, or on the worker
  /// that failed where `canCloseOutputOnFailingWorker` allows: makes what
  /// was written readable, without any further time. May not wait for
  /// another thread.
  virtual void closeOutputBeforeAbort() {}
  /// Fatal path, on the trace's own worker, whose failure this is: whether
  /// `closeOutputBeforeAbort` may run there, in the middle of whatever the
  /// worker was doing. False unless the writer can tell that it was not in
  /// the middle of its own work.
  virtual bool canCloseOutputOnFailingWorker() const { return false; }
  /// Read by `closeOutputBeforeAbort`: the file is to end as the end of a
  /// trace ends it (`completeFilesBeforeAbort`).
  static bool completesFilesBeforeAbort();

  /// A trace that keeps the last stretch of its run (see TraceRecorder)
  /// writes its file whole at each write, from the header on; these hooks
  /// frame the buffers of one write, which go through `encode`. Begins the
  /// file again after its header, on the worker thread when `onWorker`;
  /// false when it cannot be written now (a file that cannot be cut back,
  /// which takes only the `last` write of the trace).
  virtual bool beginRecordedFile(bool onWorker, bool last) {
    (void)onWorker;
    (void)last;
    return false;
  }
  /// The recorded file is being written on the way into a fatal error.
  bool isWritingBeforeAbort() const { return writingBeforeAbort.load(); }
  /// Completes a file written at a flush or a fatal error with the time of
  /// its last step, `time`, as the end of a trace completes it.
  virtual void endRecordedFile(uint64_t time) { (void)time; }
  /// A buffer that the recorder meets as malformed, reported as the writer
  /// reports one it encodes. Worker thread, or the fatal path's writer.
  virtual void reportMalformed(llvm::StringRef what) { (void)what; }

  /// Worker thread, at a cut of a trace in pieces: completes the piece
  /// being written, with `time` as its final timestamp, and opens `path`
  /// (TraceFile::moveTo), then calls `pieceOpened` and writes the new
  /// piece's header; the buffer of the cut is encoded after it. `closed`
  /// gets the piece completed. False when `path` cannot be opened (reported)
  /// or the size limit ends the trace: the trace goes on in the old piece,
  /// which then holds the same waveform as without the cut.
  /// Worker thread: may wait for the file system, not for the simulation
  /// thread, and allocates (paths, the header) only at a cut.
  virtual bool beginPiece(const std::string &path, uint64_t time,
                          TraceFile::Identity &closed) {
    (void)path;
    (void)time;
    (void)closed;
    return false;
  }
  /// Within `beginPiece`, once the new file is open: what is written from
  /// here on counts to the new piece.
  void pieceOpened();
  /// The writer, after each write of a trace split by size: the piece being
  /// written holds `bytes`. From the split size on, the simulation thread
  /// ends it at its next step. Worker thread, or the ending thread: takes no
  /// lock, allocates nothing.
  void countPieceBytes(uint64_t bytes) {
    if (!pieceSizeReached && bytes >= *pieces.splitSize()) {
      pieceSizeReached = true;
      piecesFull.store(pieceOfCut + 1, std::memory_order_relaxed);
    }
  }
  /// Set before `run`: the size at which each piece ends; absent: pieces
  /// end only at the host's cuts.
  const std::optional<uint64_t> &splitSize() const {
    return pieces.splitSize();
  }
  /// The trace's path, before `run`: from the subclass's constructor.
  void setTracePath(const std::string &path) { pieces.setPath(path); }
  /// The path of the file `initialize` opens.
  const std::string &firstFilePath() const { return pieces.firstPath(); }

  /// The file the writer opens in `initialize`, with its claim and status;
  /// an encoder that writes no file leaves it unopened.
  TraceFile traceFile;

  /// Per tap the words a walk passes over, 0 for a traced tap; null when
  /// every tap is traced (TapSelection::skippedRecordWords).
  const uint32_t *skippedRecordWords() const {
    return tapSelection.skippedRecordWords();
  }
  /// Read by `initialize`: whether the file begins with the values at
  /// initialisation (the window is open then and the switch on); false
  /// leaves it the header alone until the window opens.
  bool beginsAtInitialization() const { return recordsFromStart && !recorder; }
  /// The time of the values the trace begins with: 0, or a restored
  /// storage's time. Set by `run` before `initialize`.
  uint64_t initialTime() const { return startTime; }
  /// The trace begins at a restored storage's time.
  bool beginsAtRestoredTime() const { return startsAtStorageTime; }
  /// Read by `initialize`: the window is open at initialisation, whether or
  /// not the switch is on.
  bool windowOpenAtInitialization() const { return !waitingForWindow; }
  /// Set by a writer that counts the time the switch is off: a window that
  /// opens while it is off hands over a DumpOff section at the opening,
  /// where the writer's stretch begins. Set before `run`.
  bool marksOpeningWhileOff = false;
  /// The most bytes the file may take; absent: any. Set before `run`.
  const std::optional<uint64_t> &sizeLimit() const {
    return coverage.sizeLimit;
  }
  /// The writer, on whichever thread writes: the file has reached its size
  /// limit at `time`, the time of the first step it does not hold, and is
  /// complete. Warns the first time; later buffers are not to be encoded,
  /// and the simulation thread ends the trace at its next hand-over.
  /// Worker thread, or the ending thread: takes no lock of the trace.
  void reachSizeLimit(uint64_t time);
  bool sizeLimitReached() const {
    return limitReached.load(std::memory_order_acquire);
  }

  // Set at construction, then only read, by both threads.
  uint32_t numBuffers;
  const TavRuntimeModelInfo *modelInfo;
  bool debug;

private:
  /// How a trace ends: at the instance's deletion; while the instance lives
  /// on, at the window's close or the size limit; or at a normal exit.
  enum class TraceEnd { Deletion, Early, Exit };

  // The worker's side of the hand-off.
  void workerStarts() override { startUpWorker(); }
  void workerTakes(TraceBuffer &buffer) override;
  void workerFlushes(uint64_t time) override;
  void workerEnds(bool aborting) override;

  void checkSentinel() const;
  void checkFill(uint32_t size) const;
  void releaseTraceFile() { traceFile.release(); }

  /// Writes the recorded file up to `end`, as of the thread that writes
  /// (`onWorker`); `last` for the end of the trace, after which no write
  /// follows; `complete` ends it with the time of `end`, where `finalize`
  /// does not follow. Reports the write.
  void writeRecording(uint64_t end, bool onWorker, bool last, bool complete);
  /// On the way into a fatal error, by the claimant of the output: writes
  /// the recording, as far as the worker got, or closes the output, and
  /// marks it closed.
  /// Fatal path, on the worker or the draining thread: waits for no thread.
  void writeOutBeforeAbort(bool onWorker);
  /// Claims the output and finalises it, or waits while a fatal error's
  /// drain closes it.
  void finalizeOnce(const TavState *state);

  /// Ends the trace as `how` says, on the thread that ends it: hands over
  /// the lent buffer, stops and joins the worker, and finalises the output.
  /// An exit that interrupted a hand-off gives the worker a bounded time.
  void endTrace(const TavState *state, TraceEnd how);
  /// Queues the lent buffer, filled with `size` words, and lends the model a
  /// free one; waits while none is free.
  void handOver(uint32_t size);
  /// Queues a copy of the lent buffer's first `done` words and its markers,
  /// and moves the `fill - done` words after them to its start, where the
  /// model goes on writing: the model keeps its array.
  void handOverCopy(uint32_t done, uint32_t fill);
  /// Drops what the lent buffer holds: records written from here on belong
  /// to the latest step, at `time`.
  void restartLentBuffer(uint64_t time);
  /// Queues a snapshot buffer as a `section` at the latest step and
  /// `time`, holding the storage's values unless it is DumpOff.
  void handOverSnapshot(TraceSection section, uint64_t time,
                        PieceCut cut = PieceCut::None,
                        std::optional<std::string> piecePath = std::nullopt);
  /// Ends the piece being written at `time`: hands over the records so far
  /// and the cut, after which the trace goes on in `path` (the next
  /// numbered piece without one).
  void cutPiece(uint64_t time, std::optional<std::string> path);
  /// Worker thread: acts on the cut that `buffer` carries. May not wait for
  /// the simulation thread.
  void takePieceCut(TraceBuffer &buffer);
  /// At a step whose time passes an edge of the window: true when the step
  /// is done with (the window opened or closed).
  bool passWindowEdge(uint64_t time);

  // The block traced, for the exit handler.
  TavState *const header;

  // Simulation thread only.
  int64_t stepCount = 0;
  uint64_t lastTime = 0;
  bool startsAtStorageTime = false;
  // Set by `run`, then only read.
  uint64_t startTime = 0;

  // Set before `run` on the simulation thread, then only read.
  TraceCoverage coverage;
  TapSelection tapSelection;
  // Made with the coverage when it keeps the last stretch of the run; the
  // worker's while it runs, the simulation thread's before and after.
  std::unique_ptr<TraceRecorder> recorder;
  // Set before `run`, then only read.
  KeptStretchListener *keptStretchListener = nullptr;
  // Written by the worker (and `run` before it), read by any thread.
  std::atomic<uint64_t> keptFrom{0};

  // Simulation thread only: the window and the host's switch. Steps and
  // swaps hand records over only while `recording`: the window is open and
  // the switch on. `watchesWindow`: a step may open or close the window.
  bool waitingForWindow = false;
  bool watchesWindow = false;
  bool switchedOn = true;
  bool recording = false;
  bool recordsFromStart = true;
  // The pieces of the trace: set before `run`, then the writer's.
  TracePieces pieces;
  // Simulation thread only: a piece ends at a step once `piecesFull` is
  // above the number of cuts made so far.
  bool splitsBySize = false;
  uint64_t piecesCut = 0;
  // Set by the writer: 1 + the number of the cut that began the piece that
  // has reached the split size (0 for the first piece).
  std::atomic<uint64_t> piecesFull{0};
  // The writer's: the cuts taken, the one that began the piece being
  // written, and whether that piece has reached the split size.
  uint64_t cutsTaken = 0;
  uint64_t pieceOfCut = 0;
  bool pieceSizeReached = false;
  // Simulation thread only: the storage's values as records, made the first
  // time a window opens or the switch turns on.
  std::optional<StorageSnapshot> snapshot;
  uint32_t snapshotBuffersMade = 0;
  // Set by the writer that meets the size limit; read by both threads.
  std::atomic<bool> limitReached{false};
  // Set by the simulation thread when the window closes or the size limit
  // ends the trace.
  std::atomic<bool> completedEarly{false};

  /// Idle until the worker runs; Tracing while it does; Ended once the
  /// trace is finished; LeftToParent in a forked child. Changed by the
  /// simulation thread, the exit handler (under the end lock) and the fork
  /// child handler; read without a lock on the simulation thread's paths.
  enum class Phase : uint8_t { Idle, Tracing, Ended, LeftToParent };
  std::atomic<Phase> phase{Phase::Idle};
  // Set on the simulation thread while it changes the lent buffer or its
  // markers, or a swap or flush waits for the worker: an exit() from a
  // signal handler, or a signal's rescue, that interrupts it finds no lent
  // buffer to hand over.
  std::atomic<bool> inHandOff{false};
  // The thread that started the trace, the one that steps it.
  std::atomic<pthread_t> simulationThread{0};
  std::atomic<bool> completedAtExit{false};
  // Set while a thread writes the recording, which a failure inside it
  // leaves half made.
  std::atomic<bool> writingRecording{false};
  std::atomic<bool> writingBeforeAbort{false};
  LiveTrace liveTrace{*this};

  // Simulation thread only: lent to the model, never seen by the worker.
  TraceBuffer activeBuffer;
  BufferHandOff handOff;
};

/// Captures and discards: never starts a worker, so every swap hands back
/// the same array.
class DummyTraceEncoder final : public TraceEncoder {
public:
  DummyTraceEncoder(const TavRuntimeModelInfo *modelInfo, TavState *state)
      : TraceEncoder(modelInfo, state, 1, false) {}
  ~DummyTraceEncoder() override = default;

protected:
  bool initialize(const TavState *) override { return false; }
};

} // namespace quorv::tav::runtime::impl

#endif
