//===- TraceEncoderAbort.cpp - A trace at a fatal error or a signal -------===//
//
// The trace's part of the fatal path's drain and of a signal's rescue: each
// function runs on the failing thread, a thread that stands in for it, or
// the trace's own worker, and waits for nothing beyond the drain's deadline.
//
//===----------------------------------------------------------------------===//

#include "trace/TraceEncoder.h"

#include <atomic>
#include <cstring>
#include <optional>

namespace quorv::tav::runtime::impl {

void TraceEncoder::writeOutBeforeAbort(bool onWorker) {
  if (recorder) {
    // A failure inside a write of the recording on this thread leaves it
    // half made: it cannot be begun again from inside itself.
    if (!writingRecording.load()) {
      writingBeforeAbort = true;
      writeRecording(recorder->latestTime(), onWorker, true, true);
    }
  } else if (!onWorker || canCloseOutputOnFailingWorker()) {
    closeOutputBeforeAbort();
  }
  handOff.outputClosed();
}

void TraceEncoder::stopWorkerBeforeAbort(
    std::chrono::steady_clock::time_point deadline) {
  if (!isTracing() || handOff.isOnWorker())
    return;
  handOff.askToStopForAbort(deadline);
}

void TraceEncoder::drainBeforeAbort(
    std::chrono::steady_clock::time_point deadline) {
  if (!isTracing())
    return;
  // On the trace's own worker the failure struck it between two buffers or
  // inside one: what it has taken so far is written out, as far as the
  // writer can go on from where it stopped.
  bool onWorker = handOff.isOnWorker();
  if (!onWorker) {
    handOff.askToStopForAbort(deadline);
    if (!handOff.waitForWorkerEnd(deadline))
      return;
  }
  // Not joined: the process aborts next, and the thread that is ending this
  // trace, if any, joins it itself. The worker touches the output no more.
  // A recording the worker did not write (its stop came from an end that
  // the fatal error interrupted) is written here. An end that is writing
  // the output already is waited for, within the bound.
  if (handOff.claimOutputBefore(deadline))
    writeOutBeforeAbort(onWorker);
  else
    handOff.waitForOutputClosedBefore(deadline);
}

void TraceEncoder::handOverStepsBeforeAbort(
    pthread_t failingThread, std::chrono::steady_clock::time_point deadline) {
  // The lent buffer is the simulation thread's: only while that thread is
  // stopped at its own failure, between two changes of the buffer, are its
  // records and markers whole. A damaged sentinel may mean damaged records.
  if (!isTracing() || handOff.isOnWorker() ||
      !pthread_equal(simulationThread.load(), failingThread) ||
      inHandOff.load(std::memory_order_relaxed) || !recording ||
      sizeLimitReached() || !activeBuffer.data ||
      !activeBuffer.sentinelIntact())
    return;
  std::vector<TraceStepMarker> &markers = activeBuffer.stepMarkers;
  // With a single buffer there is none to take the finished records; the
  // records after the last marker belong to a step not taken yet.
  if (markers.empty() || numBuffers < 2 ||
      markers.back().offset > activeBuffer.capacity)
    return;
  std::optional<TraceBuffer> finished = handOff.takeBefore(deadline);
  if (!finished)
    return;
  uint32_t done = markers.back().offset;
  std::memcpy(finished->data.get(), activeBuffer.data.get(),
              sizeof(uint64_t) * done);
  finished->size = done;
  finished->firstStep = activeBuffer.firstStep;
  finished->firstTime = activeBuffer.firstTime;
  // Swapped, not copied: nothing is allocated here, and the trace ends.
  finished->stepMarkers.swap(markers);
  handOff.enqueue(std::move(*finished));
}

static std::atomic<bool> completeFilesBeforeAbortGlobal{false};

void TraceEncoder::completeFilesBeforeAbort() {
  completeFilesBeforeAbortGlobal = true;
}

bool TraceEncoder::completesFilesBeforeAbort() {
  return completeFilesBeforeAbortGlobal.load();
}

void TraceEncoder::settleAfterRescue() {
  if (!isTracing() || handOff.isOnWorker() || !handOff.joinEndedWorker())
    return;
  // A worker that ended after the drain stopped waiting for it leaves its
  // output to close here.
  if (handOff.claimOutput())
    writeOutBeforeAbort(false);
  // A host whose handler lets the process go on runs the instance untraced
  // from here on, as after exit.
  completedAtExit = true;
  phase = Phase::Ended;
}

} // namespace quorv::tav::runtime::impl
