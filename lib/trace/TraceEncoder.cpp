//===- TraceEncoder.cpp - Hand-off of trace buffers to a worker -----------===//

#include "trace/TraceEncoder.h"
#include "support/ExceptionBarrier.h"
#include "support/Messages.h"
#include "trace/SignalHierarchy.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <system_error>

namespace quorv::tav::runtime::impl {

namespace {

/// Marks a hand-off under way on the simulation thread, from before the lent
/// buffer, its records or its step markers are touched until they are whole
/// again: an exit() from a signal handler, or the rescue of a signal, that
/// interrupts it must not hand the lent buffer over. Signal fences keep the
/// compiler from moving the work out of it. Nests: the outermost clears it.
class HandOffUnderWay {
public:
  explicit HandOffUnderWay(std::atomic<bool> &flag)
      : flag(flag), outer(flag.load(std::memory_order_relaxed)) {
    flag.store(true, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~HandOffUnderWay() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    flag.store(outer, std::memory_order_relaxed);
  }
  HandOffUnderWay(const HandOffUnderWay &) = delete;
  HandOffUnderWay &operator=(const HandOffUnderWay &) = delete;

private:
  std::atomic<bool> &flag;
  bool outer;
};

/// Marks a write of the recording under way on its thread.
class WritingRecording {
public:
  explicit WritingRecording(std::atomic<bool> &flag) : flag(flag) {
    flag.store(true);
  }
  ~WritingRecording() { flag.store(false); }
  WritingRecording(const WritingRecording &) = delete;
  WritingRecording &operator=(const WritingRecording &) = delete;

private:
  std::atomic<bool> &flag;
};

} // namespace

TraceEncoder::TraceEncoder(const TavRuntimeModelInfo *modelInfo,
                           TavState *state, uint32_t numBuffers, bool debug)
    : numBuffers(numBuffers), modelInfo(modelInfo), debug(debug), header(state),
      tapSelection(*modelInfo->traceInfo, {}, std::nullopt),
      activeBuffer(
          static_cast<uint32_t>(modelInfo->traceInfo->traceBufferCapacity)),
      handOff(numBuffers, activeBuffer.capacity) {
  state->traceBuffer = activeBuffer.data.get();
}

TraceEncoder::~TraceEncoder() {
  releaseTraceFile();
  LiveTraces::remove(liveTrace);
}

void TraceEncoder::checkSentinel() const {
  if (!activeBuffer.sentinelIntact())
    fatalError("Trace buffer sentinel overwritten");
}

void TraceEncoder::setCoverage(const TraceCoverage &chosen) {
  assert(phase == Phase::Idle && "the coverage is chosen before the trace");
  coverage = chosen;
  std::string modelScope;
  appendShownModelName(modelScope, modelInfo->modelName);
  tapSelection = TapSelection(*modelInfo->traceInfo, coverage.scopePatterns,
                              coverage.maxDepth, modelScope);
  if (coverage.keepDuration)
    recorder = std::make_unique<TraceRecorder>(
        *modelInfo->traceInfo, tapSelection, *coverage.keepDuration,
        coverage.keepMemory);
  pieces.setSplit(coverage.splitSize, coverage.splitKeep);
  splitsBySize = coverage.splitSize.has_value();
}

void TraceEncoder::run(TavState *state) {
  if (phase != Phase::Idle)
    return;
  waitingForWindow =
      coverage.startTime && *coverage.startTime > simulationTime(state);
  recordsFromStart = !waitingForWindow && switchedOn;
  startTime = startsAtStorageTime ? simulationTime(state) : 0;
  lastTime = startTime;
  keptFrom = startTime;
  if (!initialize(state)) {
    // A file claimed before its open failed is nobody's: another instance
    // given the path must meet the same failure, not this encoder's claim.
    releaseTraceFile();
    return;
  }
  // Records written while the model initialised belong to no step.
  state->traceBufferSize = 0;
  stepCount = 0;
  activeBuffer.firstStep = 0;
  activeBuffer.firstTime = startTime;
  recording = recordsFromStart;
  watchesWindow = waitingForWindow || coverage.stopTime;
  if (sizeLimitReached()) {
    // Not even the values at initialisation fit: the file is complete as
    // the header alone.
    finalizeOnce(state);
    releaseTraceFile();
    completedEarly = true;
    phase = Phase::Ended;
    return;
  }
  if (debug)
    printDebugLine("Starting trace worker thread.");
  // The thread whose signal or fatal error may find the lent buffer whole.
  simulationThread.store(pthread_self());
  // Listed before the worker exists, so that a fork at any moment after
  // leaves the child a trace it knows to be the parent's.
  LiveTraces::add(liveTrace);
  try {
    handOff.start(*this);
    phase = Phase::Tracing;
    // A recording begins with the values it starts from, as a window's
    // opening gives them: those at initialisation, at the file's "#0".
    if (recorder && recording)
      handOverSnapshot(TraceSection::Values, startTime);
  } catch (const std::system_error &error) {
    // As with a file that cannot be opened, the model runs on untraced; what
    // was written so far is closed as a complete trace of time 0.
    printWarning(std::string("Unable to start the trace worker thread (") +
                 error.what() + "). No trace will be produced.");
    // The host sees the trace as never started, with the system's reason,
    // and another instance may take the file.
    traceFile.recordOpenFailure(error.code().value());
    finalize(state);
    releaseTraceFile();
  }
}

void TraceEncoder::step(const TavState *state) {
  checkSentinel();
  checkFill(state->traceBufferSize);
  ++stepCount;
  if (!isTracing())
    return;
  HandOffUnderWay underWay(inHandOff);
  uint64_t time = simulationTime(state);
  lastTime = time;
  if (watchesWindow && passWindowEdge(time))
    return;
  if (splitsBySize && piecesFull.load(std::memory_order_relaxed) > piecesCut) {
    // The records so far belong to the steps before this one, whose time
    // ends the piece and begins the next.
    cutPiece(time, std::nullopt);
    return;
  }
  if (!recording)
    return;
  uint32_t fill = state->traceBufferSize;
  if (fill == 0) {
    activeBuffer.firstStep = stepCount;
    activeBuffer.firstTime = time;
    return;
  }
  std::vector<TraceStepMarker> &markers = activeBuffer.stepMarkers;
  if (!markers.empty() && markers.back().offset == fill) {
    ++markers.back().numSteps;
    markers.back().time = time;
    return;
  }
  markers.push_back({fill, time, 1});
}

uint64_t *TraceEncoder::dispatch(uint32_t size) {
  checkSentinel();
  if (size == 0)
    fatalError("Trace dispatch called on an empty buffer");
  checkFill(size);
  if (!isTracing() || !recording)
    return activeBuffer.data.get();
  if (sizeLimitReached()) {
    endTrace(header, TraceEnd::Early);
    return activeBuffer.data.get();
  }
  handOver(size);
  return activeBuffer.data.get();
}

void TraceEncoder::handOver(uint32_t size) {
  activeBuffer.size = size;
  HandOffUnderWay underWay(inHandOff);
  handOff.enqueue(std::move(activeBuffer));
  activeBuffer = handOff.take();
  // Records written before the next step belong to the latest one.
  activeBuffer.firstStep = stepCount;
  activeBuffer.firstTime = lastTime;
}

bool TraceEncoder::passWindowEdge(uint64_t time) {
  if (coverage.stopTime && time > *coverage.stopTime) {
    // The records the model wrote before this step belong to the one before
    // it, inside the window; this step's time is the file's last line.
    endTrace(header, TraceEnd::Early);
    return true;
  }
  if (!waitingForWindow || time < *coverage.startTime)
    return false;
  waitingForWindow = false;
  watchesWindow = coverage.stopTime.has_value();
  // What the model wrote so far belongs to steps before the window; the
  // values it led to are in the storage.
  restartLentBuffer(time);
  recording = switchedOn;
  if (recording)
    handOverSnapshot(TraceSection::Values, time);
  else if (marksOpeningWhileOff)
    handOverSnapshot(TraceSection::DumpOff, time);
  return true;
}

void TraceEncoder::restartLentBuffer(uint64_t time) {
  header->traceBufferSize = 0;
  activeBuffer.stepMarkers.clear();
  activeBuffer.firstStep = stepCount;
  activeBuffer.firstTime = time;
}

void TraceEncoder::handOverSnapshot(TraceSection section, uint64_t time,
                                    PieceCut cut,
                                    std::optional<std::string> piecePath) {
  if (!snapshot)
    snapshot.emplace(*modelInfo->traceInfo, tapSelection);
  HandOffUnderWay underWay(inHandOff);
  // A free one if the worker has given one back, else a new one while
  // there are few: a host that turns the switch at every step waits only
  // when the worker falls behind.
  std::optional<TraceBuffer> buffer = handOff.takeFreeSnapshot();
  if (!buffer && snapshotBuffersMade < BufferHandOff::MaxSnapshotBuffers) {
    size_t words = snapshot->numWords();
    if (words >= std::numeric_limits<uint32_t>::max())
      fatalError("Unable to allocate a trace buffer of " +
                 std::to_string((uint64_t(words) + 1) * sizeof(uint64_t)) +
                 " byte(s)");
    buffer.emplace(uint32_t(words));
    ++snapshotBuffersMade;
  } else if (!buffer) {
    buffer.emplace(handOff.takeSnapshot());
  }
  buffer->section = section;
  buffer->firstStep = stepCount;
  buffer->firstTime = time;
  buffer->pieceCut = cut;
  buffer->piecePath = std::move(piecePath);
  if (section != TraceSection::DumpOff) {
    snapshot->read(header, buffer->data.get());
    buffer->size = uint32_t(snapshot->numWords());
  }
  handOff.enqueue(std::move(*buffer));
}

void TraceEncoder::setEnabled(bool enabled) {
  checkSentinel();
  if (enabled == switchedOn)
    return;
  HandOffUnderWay underWay(inHandOff);
  switchedOn = enabled;
  if (!isTracing() || waitingForWindow)
    return;
  if (sizeLimitReached()) {
    endTrace(header, TraceEnd::Early);
    return;
  }
  uint64_t time = simulationTime(header);
  if (!enabled) {
    uint32_t fill = header->traceBufferSize;
    checkFill(fill);
    // With a single buffer there is none to take the records so far.
    if (fill != 0 && numBuffers >= 2)
      handOverCopy(fill, fill);
    restartLentBuffer(time);
    recording = false;
    handOverSnapshot(TraceSection::DumpOff, time);
    return;
  }
  // What the model wrote while switched off is not traced; the values it
  // led to are in the storage.
  restartLentBuffer(time);
  recording = true;
  handOverSnapshot(TraceSection::DumpOn, time);
}

void TraceEncoder::split(std::optional<std::string> path) {
  checkSentinel();
  if (!isTracing() || recorder)
    return;
  if (sizeLimitReached()) {
    endTrace(header, TraceEnd::Early);
    return;
  }
  cutPiece(simulationTime(header), std::move(path));
}

void TraceEncoder::cutPiece(uint64_t time, std::optional<std::string> path) {
  ++piecesCut;
  if (recording) {
    uint32_t fill = header->traceBufferSize;
    checkFill(fill);
    // With a single buffer there is none to take the records so far.
    if (fill != 0 && numBuffers >= 2)
      handOverCopy(fill, fill);
  }
  // What the model wrote while not recording is not traced.
  restartLentBuffer(time);
  // A piece begun switched off shows every signal unknown, as the dump's
  // turning off left it; one begun before the window opens, the header.
  handOverSnapshot(recording ? TraceSection::Values : TraceSection::DumpOff,
                   time,
                   waitingForWindow ? PieceCut::HeaderOnly : PieceCut::Section,
                   std::move(path));
}

void TraceEncoder::takePieceCut(TraceBuffer &buffer) {
  ++cutsTaken;
  // After a failed write the trace stays in its file, as one in one file
  // does: the status and the error line speak of that file.
  if (sizeLimitReached() || traceFile.hasWriteFailed())
    return;
  bool numbered = !buffer.piecePath;
  std::string path = numbered ? pieces.nextNumberedPath() : *buffer.piecePath;
  TraceFile::Identity closed;
  if (!beginPiece(path, buffer.firstTime, closed))
    return;
  pieces.completed(closed, buffer.firstTime, debug);
  pieces.began(path, numbered, buffer.firstTime);
  if (buffer.pieceCut == PieceCut::Section)
    encode(buffer);
}

void TraceEncoder::pieceOpened() {
  pieceOfCut = cutsTaken;
  pieceSizeReached = false;
}

void TraceEncoder::reachSizeLimit(uint64_t time) {
  if (limitReached.load(std::memory_order_relaxed))
    return;
  printWarning("Trace file " + quoted(traceFile.path()) +
               " reached its size limit of " +
               std::to_string(*coverage.sizeLimit) + " bytes at time " +
               std::to_string(time) + "; the rest of the run is not traced.");
  limitReached.store(true, std::memory_order_release);
}

void TraceEncoder::finish(const TavState *state) {
  if (wasLeftToParent()) {
    // The only thread: no end of another can move the lent buffer.
    if (activeBuffer.data)
      checkSentinel();
    // The worker and the locks may be held by threads the child lacks.
    abandonOutput();
    return;
  }
  endTrace(state, TraceEnd::Deletion);
}

// Bounds the wait of an exit from a signal handler for a worker: the
// interrupted hand-off may hold a lock that the worker needs.
constexpr std::chrono::seconds InterruptedHandOffTimeout(5);

void TraceEncoder::endTrace(const TavState *state, TraceEnd how) {
  bool atExit = how == TraceEnd::Exit;
  // At exit: not a trace of this process's any more (a forked child, whose
  // end lock may be held by a thread it lacks), the trace's own worker, or
  // the exiting thread interrupted its own end of this very trace (exit()
  // from a signal handler during a deletion): that end cannot go on.
  if (atExit &&
      (!isTracing() || handOff.isOnWorker() || handOff.isEndingOnThisThread()))
    return;
  BufferHandOff::EndLock lock(handOff);
  // Under the end's lock: an exit on another thread may be handing the
  // lent buffer over. An exit from a signal handler may have ended the
  // trace in the middle of a swap, with no buffer lent.
  if (how == TraceEnd::Deletion && activeBuffer.data)
    checkSentinel();
  if (atExit ? !isTracing() : phase == Phase::Ended)
    return;
  if (isTracing()) {
    if (atExit && inHandOff.load()) {
      // The lent buffer is in the queue or not yet out of the pool.
      if (!handOff.stopAndJoinBefore(std::chrono::steady_clock::now() +
                                     InterruptedHandOffTimeout))
        return;
    } else {
      // Deletion and the window's close come after a step or swap that
      // checked the lent buffer; an exit may come at any moment.
      if (atExit)
        checkSentinel();
      uint32_t fill = state->traceBufferSize;
      if (recording && fill != 0 && !sizeLimitReached()) {
        checkFill(fill);
        handOver(fill);
      }
      handOff.stopAndJoin();
    }
    if (debug)
      printDebugLine("Trace worker thread finished.");
    if (how == TraceEnd::Early)
      completedEarly = true;
  }
  finalizeOnce(state);
  releaseTraceFile();
  phase = Phase::Ended;
  if (atExit)
    completedAtExit = true;
}

void TraceEncoder::finalizeOnce(const TavState *state) {
  if (!handOff.claimOutput()) {
    // A fatal error's drain closes the output: the trace lives on until it
    // has, and the process aborts after the drain.
    handOff.waitForOutputClosed();
    return;
  }
  // The worker has ended: the recording is this thread's.
  if (recorder)
    writeRecording(simulationTime(state), false, true, false);
  TraceFile::Identity last = traceFile.identity();
  bool wasOpen = traceFile.isOpen();
  finalize(state);
  if (wasOpen && pieces.isInPieces())
    pieces.completed(last, simulationTime(state), debug);
  handOff.outputClosed();
}

void TraceEncoder::writeRecording(uint64_t end, bool onWorker, bool last,
                                  bool complete) {
  WritingRecording writing(writingRecording);
  TraceRecorder::Stretch stretch = recorder->prepare(
      end, [this](llvm::StringRef what) { reportMalformed(what); });
  if (!beginRecordedFile(onWorker, last))
    return;
  recorder->replay([this](TraceBuffer &buffer) { encode(buffer); });
  if (complete)
    endRecordedFile(end);
  // A write that failed has its error line, and the file does not hold
  // the stretch.
  if (traceFile.status().writeFailed)
    return;
  if (debug)
    printDebugLine("Wrote the last " + std::to_string(stretch.length) +
                   " fs of the run (from " + std::to_string(stretch.from) +
                   " fs) to trace file " + quoted(traceFile.path()));
  if (debug && keptStretchListener)
    keptStretchListener->keptStretchWritten(stretch.from);
  if (stretch.shortOfMemory)
    printWarning("Trace file " + quoted(traceFile.path()) + " holds the last " +
                 std::to_string(stretch.length) +
                 " fs of the run, less than the " +
                 std::to_string(recorder->duration()) +
                 " fs asked for by traceKeep; raise traceKeepMemory to keep "
                 "more.");
}

// A fill beyond the capacity at a step would stamp the step's records at a
// time the model never had, just as it would lose records at a swap.
void TraceEncoder::checkFill(uint32_t size) const {
  if (size > activeBuffer.capacity)
    fatalError("Trace buffer size exceeds capacity");
}

void TraceEncoder::flush(TavState *state) {
  checkSentinel();
  if (!isTracing())
    return;
  if (sizeLimitReached()) {
    endTrace(state, TraceEnd::Early);
    return;
  }
  std::vector<TraceStepMarker> &markers = activeBuffer.stepMarkers;
  // With a single buffer there is none to take the finished records.
  // Outside the window and while switched off no step leaves a marker.
  if (!markers.empty() && numBuffers >= 2) {
    uint32_t fill = state->traceBufferSize;
    uint32_t done = markers.back().offset;
    checkFill(fill);
    if (fill < done)
      fatalError("Trace buffer size is below the last step");
    // Those of the step in progress move to the array's start, where a
    // buffer handed out by a swap would hold them.
    handOverCopy(done, fill);
  }
  HandOffUnderWay underWay(inHandOff);
  handOff.flush(lastTime);
}

void TraceEncoder::handOverCopy(uint32_t done, uint32_t fill) {
  HandOffUnderWay underWay(inHandOff);
  std::vector<TraceStepMarker> &markers = activeBuffer.stepMarkers;
  TraceBuffer finished = handOff.take();
  std::memcpy(finished.data.get(), activeBuffer.data.get(),
              sizeof(uint64_t) * done);
  std::memmove(activeBuffer.data.get(), activeBuffer.data.get() + done,
               sizeof(uint64_t) * (fill - done));
  finished.size = done;
  finished.firstStep = activeBuffer.firstStep;
  finished.firstTime = activeBuffer.firstTime;
  finished.stepMarkers.swap(markers);
  header->traceBufferSize = fill - done;
  activeBuffer.firstStep = stepCount;
  activeBuffer.firstTime = lastTime;
  handOff.enqueue(std::move(finished));
}

void TraceEncoder::workerTakes(TraceBuffer &buffer) {
  if (buffer.pieceCut != PieceCut::None) {
    takePieceCut(buffer);
  } else if (recorder) {
    recorder->keep(buffer,
                   [this](llvm::StringRef what) { reportMalformed(what); });
    keptFrom.store(recorder->keptFrom(), std::memory_order_relaxed);
  } else {
    encode(buffer);
  }
}

void TraceEncoder::workerFlushes(uint64_t time) {
  if (recorder)
    writeRecording(time, true, false, true);
  else
    flushOutput(time);
}

void TraceEncoder::workerEnds(bool aborting) {
  // Each trace writes its recording on its own worker, all at once, within
  // the bound the fatal error waits.
  if (recorder && aborting && handOff.claimOutput())
    writeOutBeforeAbort(true);
  windDownWorker();
}

} // namespace quorv::tav::runtime::impl
