//===- LiveTraces.cpp - Every trace of the process with a worker ----------===//

#include "trace/LiveTraces.h"

#include <cassert>

namespace quorv::tav::runtime::impl {

// All constant-initialised: nothing runs before main or after exit.
static Mutex liveTracesMutexGlobal;
static IntrusiveList<LiveTrace>
    liveTracesGlobal GUARDED_BY(liveTracesMutexGlobal);
// Notified whenever a walk lets go of a pin.
static Condition pinsReleasedGlobal;

void LiveTraces::add(LiveTrace &trace) {
  MutexLock lock(liveTracesMutexGlobal);
  liveTracesGlobal.pushBack(trace);
}

void LiveTraces::remove(LiveTrace &trace) {
  MutexLock lock(liveTracesMutexGlobal);
  // A pin lasts as long as the exit handler ends one trace.
  while (trace.pins != 0)
    pinsReleasedGlobal.wait(liveTracesMutexGlobal);
  liveTracesGlobal.remove(trace);
}

// The analysis cannot follow a lock taken through the caller's function.
bool LiveTraces::walkPinned(llvm::function_ref<bool()> lockList,
                            llvm::function_ref<void(TraceEncoder &)> visit)
    NO_THREAD_SAFETY_ANALYSIS {
  if (!lockList())
    return false;
  LiveTrace *trace = liveTracesGlobal.oldest();
  while (trace) {
    ++trace->pins;
    liveTracesMutexGlobal.unlock();
    visit(trace->encoder);
    if (!lockList())
      return false; // The trace stays pinned: the process is on its way out.
    // Pinned, the trace kept its place: its links still lead on.
    LiveTrace *next = liveTracesGlobal.newer(*trace);
    assert(trace->pins != 0 && "a pinned trace lost its pin");
    --trace->pins;
    pinsReleasedGlobal.notifyAll();
    trace = next;
  }
  liveTracesMutexGlobal.unlock();
  return true;
}

void LiveTraces::forEachPinned(llvm::function_ref<void(TraceEncoder &)> visit) {
  walkPinned(
      []() NO_THREAD_SAFETY_ANALYSIS {
        liveTracesMutexGlobal.lock();
        return true;
      },
      visit);
}

bool LiveTraces::forEachPinnedBefore(
    std::chrono::steady_clock::time_point deadline,
    llvm::function_ref<void(TraceEncoder &)> visit) {
  return walkPinned(
      [deadline]() NO_THREAD_SAFETY_ANALYSIS {
        return liveTracesMutexGlobal.tryLockUntil(deadline);
      },
      visit);
}

bool LiveTraces::forEachLockedBefore(
    std::chrono::steady_clock::time_point deadline,
    llvm::function_ref<void(TraceEncoder &)> visit) {
  if (!liveTracesMutexGlobal.tryLockUntil(deadline))
    return false;
  for (LiveTrace *trace = liveTracesGlobal.oldest(); trace;
       trace = liveTracesGlobal.newer(*trace))
    visit(trace->encoder);
  liveTracesMutexGlobal.unlock();
  return true;
}

// Held from fork()'s prepare handler to its parent or child handler, a span
// the analysis cannot follow.
void LiveTraces::lock() NO_THREAD_SAFETY_ANALYSIS {
  liveTracesMutexGlobal.lock();
}
void LiveTraces::unlock() NO_THREAD_SAFETY_ANALYSIS {
  liveTracesMutexGlobal.unlock();
}

// Forked child: the fork handler holds the lock, which the analysis cannot
// see.
void LiveTraces::forEachInChild(llvm::function_ref<void(TraceEncoder &)> visit)
    NO_THREAD_SAFETY_ANALYSIS {
  for (LiveTrace *trace = liveTracesGlobal.oldest(); trace;
       trace = liveTracesGlobal.newer(*trace)) {
    trace->pins = 0;
    visit(trace->encoder);
  }
}

} // namespace quorv::tav::runtime::impl
