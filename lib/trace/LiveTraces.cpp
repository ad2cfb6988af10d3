//===- LiveTraces.cpp - Every trace of the process with a worker ----------===//

#include "trace/LiveTraces.h"

#include <cassert>
#include <mutex>
#include <thread>

namespace quorv::tav::runtime::impl {

// Both constant-initialised: nothing runs before main or after exit.
static std::mutex liveTracesMutexGlobal;
// Guarded by liveTracesMutexGlobal.
static IntrusiveList<LiveTrace> liveTracesGlobal;

void LiveTraces::add(LiveTrace &trace) {
  std::lock_guard<std::mutex> lock(liveTracesMutexGlobal);
  liveTracesGlobal.pushBack(trace);
}

void LiveTraces::remove(LiveTrace &trace) {
  std::unique_lock<std::mutex> lock(liveTracesMutexGlobal);
  // Pins last as long as the exit handler ends one trace; a condition
  // variable would need a constructor of its own, and this wait is rare.
  while (trace.pins != 0) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
  liveTracesGlobal.remove(trace);
}

void LiveTraces::forEachPinned(llvm::function_ref<void(TraceEncoder &)> visit) {
  std::unique_lock<std::mutex> lock(liveTracesMutexGlobal);
  LiveTrace *trace = liveTracesGlobal.oldest();
  while (trace) {
    ++trace->pins;
    lock.unlock();
    visit(trace->encoder);
    lock.lock();
    // Pinned, the trace kept its place: its links still lead on.
    LiveTrace *next = liveTracesGlobal.newer(*trace);
    assert(trace->pins != 0 && "a pinned trace lost its pin");
    --trace->pins;
    trace = next;
  }
}

bool LiveTraces::forEachLockedBefore(
    std::chrono::steady_clock::time_point deadline,
    llvm::function_ref<void(TraceEncoder &)> visit) {
  std::unique_lock<std::mutex> lock(liveTracesMutexGlobal, std::defer_lock);
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (LiveTrace *trace = liveTracesGlobal.oldest(); trace;
       trace = liveTracesGlobal.newer(*trace))
    visit(trace->encoder);
  return true;
}

void LiveTraces::lock() { liveTracesMutexGlobal.lock(); }
void LiveTraces::unlock() { liveTracesMutexGlobal.unlock(); }

void LiveTraces::forEachInChild(
    llvm::function_ref<void(TraceEncoder &)> visit) {
  for (LiveTrace *trace = liveTracesGlobal.oldest(); trace;
       trace = liveTracesGlobal.newer(*trace)) {
    trace->pins = 0;
    visit(trace->encoder);
  }
}

} // namespace quorv::tav::runtime::impl
