//===- ProcessEnds.cpp - Fork, exit and fatal errors of the process -------===//

#include "runtime/ProcessEnds.h"
#include "runtime/CheckpointWriter.h"
#include "runtime/FormatStream.h"
#include "runtime/InstanceRegistry.h"
#include "support/ExceptionBarrier.h"
#include "support/Messages.h"
#include "trace/LiveTraces.h"
#include "trace/TraceEncoder.h"
#include "trace/TraceFile.h"
#ifdef QUORV_LIBFST_ENABLED
#include "trace/fst/FSTBlockPacker.h"
#include "trace/fst/FSTWriterFiles.h"
#endif

#include "llvm/Support/ErrorHandling.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace quorv::tav::runtime::impl {

namespace {

/// The locks held across fork(), in the order they are taken. A thread
/// that holds one of them never waits for one above it.
struct ForkLock {
  void (*lock)();
  void (*unlock)();
};
constexpr ForkLock ForkLocksGlobal[] = {
    {InstanceRegistry::lock, InstanceRegistry::unlock},
    {LiveTraces::lock, LiveTraces::unlock},
    {CheckpointWriter::lockList, CheckpointWriter::unlockList},
    {TraceFile::lockAll, TraceFile::unlockAll},
#ifdef QUORV_LIBFST_ENABLED
    {FSTWriterFiles::lockAll, FSTWriterFiles::unlockAll},
    {FSTBlockPacker::lockPool, FSTBlockPacker::unlockPool},
#endif
    {lockPrinting, unlockPrinting},
};

void lockBeforeFork() {
  for (const ForkLock &forkLock : ForkLocksGlobal)
    forkLock.lock();
}

void unlockAfterFork() {
  for (size_t i = std::size(ForkLocksGlobal); i-- > 0;)
    ForkLocksGlobal[i].unlock();
}

// Only the forking thread exists in the child: nothing here may wait for
// another thread, and the list is walked while the fork handler holds it.
void leaveTracesInChild() {
  LiveTraces::forEachInChild(
      [](TraceEncoder &trace) { trace.leaveToParent(); });
#ifdef QUORV_LIBFST_ENABLED
  FSTWriterFiles::discardAllBufferedInChild();
  FSTBlockPacker::forgetPoolInChild();
#endif
  unlockAfterFork();
}

std::atomic<bool> exitHandlerRegisteredGlobal{false};

void endTracesAtExit() {
  // A trace started or a text printed from here on registers the handler
  // again: exit() runs the handlers registered while it runs them, the
  // newest first.
  exitHandlerRegisteredGlobal = false;
  // An exception out of an exit handler would end in std::terminate.
  exceptionBarrier([] {
    CheckpointWriter::finishAllAtExit();
    LiveTraces::forEachPinned(
        [](TraceEncoder &trace) { trace.finishAtExit(); });
    flushPrintedText();
  });
}

// Bounds the wait of a fatal error for standard output and for the workers
// of all traces.
constexpr std::chrono::seconds PrintedTextTimeout(1);
constexpr std::chrono::seconds DrainTimeout(5);

std::atomic<bool> drainingGlobal{false};
std::atomic<pthread_t> drainingThreadGlobal{0};
// Set once a host asks for its traces to outlive a signal: a fatal error
// then keeps the complete steps lent to the model of the failing thread.
std::atomic<bool> keepLentStepsGlobal{false};

/// Writes out the printed text and every trace's handed-over buffers, the
/// complete steps lent to the models of `failingThread` among them when the
/// process keeps those, and any checkpoint under way, by `deadline`;
/// `settle` joins each worker that has ended.
void drainEveryTrace(pthread_t failingThread,
                     std::chrono::steady_clock::time_point deadline,
                     bool settle) {
  flushPrintedTextBefore(std::min(deadline, std::chrono::steady_clock::now() +
                                                PrintedTextTimeout));
  // The lent steps go to their workers first, and nothing else is skipped
  // when the list stays locked elsewhere.
  if (keepLentStepsGlobal.load())
    LiveTraces::forEachPinnedBefore(
        deadline, [failingThread, deadline](TraceEncoder &trace) {
          trace.handOverStepsBeforeAbort(failingThread, deadline);
        });
  // Every worker is told before any is waited for, so that they all drain
  // at once and one that is stuck costs the others none of the wait. The
  // list is locked only for moments, unless the failure struck its holder:
  // then the traces are left as they are. Each wait is for the one
  // deadline, so the whole drain keeps within it.
  if (LiveTraces::forEachLockedBefore(deadline,
                                      [deadline](TraceEncoder &trace) {
                                        trace.stopWorkerBeforeAbort(deadline);
                                      }) &&
      LiveTraces::forEachPinnedBefore(deadline,
                                      [deadline](TraceEncoder &trace) {
                                        trace.drainBeforeAbort(deadline);
                                      }) &&
      settle)
    LiveTraces::forEachPinnedBefore(
        deadline, [](TraceEncoder &trace) { trace.settleAfterRescue(); });
  // A checkpoint being written is completed in what time is left, or its
  // file removed.
  CheckpointWriter::drainAllBeforeAbort(deadline);
}

void drainBeforeAbort() {
  ProcessEnds::drainBefore(std::chrono::steady_clock::now() + DrainTimeout);
}

std::atomic<bool> enteredGlobal{false};

// LLVM's containers report an allocation that fails here instead of
// printing their own line and aborting: the same fatal error as memory
// that runs out anywhere else, with the drain of the other traces. It must
// not return, and does not.
void outOfMemoryInLLVM(void *, const char *, bool) { fatalOutOfMemory(); }

} // namespace

void ProcessEnds::enterLibrary() {
  // No std::call_once: a fork while another thread is inside it would leave
  // the child waiting for that thread for good. A thread that enters while
  // the first one registers goes on without waiting.
  if (enteredGlobal.load(std::memory_order_relaxed) ||
      enteredGlobal.exchange(true))
    return;
  setFatalErrorHandler(drainBeforeAbort);
  llvm::install_bad_alloc_error_handler(outOfMemoryInLLVM);
  if (pthread_atfork(lockBeforeFork, unlockAfterFork, leaveTracesInChild) != 0)
    printWarning("Unable to register the fork handlers: a child process "
                 "that forks while tracing may block at its next swap.");
}

void ProcessEnds::drainBefore(std::chrono::steady_clock::time_point deadline) {
  if (drainingGlobal.exchange(true)) {
    // Another thread is already on its way out, and its drain may wait for
    // this one's worker; the first to abort ends the process. A failure
    // inside the drain itself aborts at once. Not a poll: the first one
    // aborts within its bound, long before this sleep ends, and nothing
    // else could wake this thread.
    if (!pthread_equal(drainingThreadGlobal.load(), pthread_self()))
      std::this_thread::sleep_for(std::chrono::seconds(30));
    return;
  }
  drainingThreadGlobal = pthread_self();
  drainEveryTrace(pthread_self(), deadline, false);
}

bool ProcessEnds::isAborting() { return drainingGlobal.load(); }

void ProcessEnds::keepLentStepsAtFatalErrors() {
  keepLentStepsGlobal = true;
  TraceEncoder::completeFilesBeforeAbort();
}

bool ProcessEnds::rescueTraces(pthread_t signalledThread,
                               std::chrono::steady_clock::duration timeout) {
  // Claimed as a fatal error's: a fatal error on the way out, on this thread
  // or another, then ends the process without a second drain.
  if (drainingGlobal.exchange(true))
    return false;
  drainingThreadGlobal = pthread_self();
  // The text's bound is part of the whole, not added to it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  exceptionBarrier([&] { drainEveryTrace(signalledThread, deadline, true); });
  // A host's handler may let the process go on: a later fatal error then
  // drains, at once, what is left.
  drainingGlobal = false;
  return true;
}

void ProcessEnds::watchExit() {
  if (exitHandlerRegisteredGlobal.load(std::memory_order_relaxed))
    return;
  if (!exitHandlerRegisteredGlobal.exchange(true))
    std::atexit(endTracesAtExit);
}

} // namespace quorv::tav::runtime::impl
