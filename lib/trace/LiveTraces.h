//===- LiveTraces.h - Every trace of the process with a worker -*- C++ -*-===//
//
// The ends of a process (fork, exit, a fatal error) act on traces, not on
// instances: an instance on its way out of the registry still owns a trace
// whose worker runs and whose writer holds output. So every encoder is in
// this list from the moment its output opens until it is destroyed.
//
// A walk that may block (the exit handler waits for workers) pins the trace
// it visits and leaves the list unlocked meanwhile: allocation, deletion of
// other instances and fork go on, and the destruction of the pinned trace
// waits for the visit to return.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TRACE_LIVETRACES_H
#define QUORV_TAV_TRACE_LIVETRACES_H

#include "support/IntrusiveList.h"
#include "support/ThreadSafety.h"

#include "llvm/ADT/STLFunctionalExtras.h"

#include <chrono>

namespace quorv::tav::runtime::impl {

class TraceEncoder;

/// One encoder's entry in the list; a member of the encoder.
class LiveTrace {
public:
  explicit LiveTrace(TraceEncoder &encoder) : encoder(encoder) {}
  LiveTrace(const LiveTrace &) = delete;
  LiveTrace &operator=(const LiveTrace &) = delete;

private:
  friend class LiveTraces;
  friend class IntrusiveList<LiveTrace>;
  TraceEncoder &encoder;
  // Both guarded by the list's lock, which is file-level (LiveTraces.cpp).
  IntrusiveListLinks<LiveTrace> listLinks;
  // Walks visiting the trace right now.
  unsigned pins = 0;
};

class LiveTraces {
public:
  /// Adds `trace`, which must not be in the list.
  static void add(LiveTrace &trace);
  /// Takes `trace` out if it is in the list, first waiting until no walk
  /// visits it.
  static void remove(LiveTrace &trace);
  /// Visits every trace in the list, oldest first, those added during the
  /// walk included. The list is unlocked during each visit and the visited
  /// trace pinned, so `visit` may wait for its worker.
  /// Exit handler: waits for the list's lock without a bound.
  static void forEachPinned(llvm::function_ref<void(TraceEncoder &)> visit);
  /// Fatal path: as `forEachPinned`, but waits for the list's lock until
  /// `deadline` at most (a fatal error may have struck its holder), and
  /// stops the walk there. False if the walk did not reach the end.
  static bool
  forEachPinnedBefore(std::chrono::steady_clock::time_point deadline,
                      llvm::function_ref<void(TraceEncoder &)> visit);
  /// Fatal path: visits every trace with the list locked, so `visit` must
  /// not wait for a worker, only for locks held for moments, and for those
  /// until `deadline` at most. Returns false without visiting anything if
  /// the list's lock stays held elsewhere until `deadline`.
  static bool
  forEachLockedBefore(std::chrono::steady_clock::time_point deadline,
                      llvm::function_ref<void(TraceEncoder &)> visit);

  /// The list's lock, held across fork() from the prepare handler to the
  /// parent's or the child's.
  static void lock();
  static void unlock();
  /// Forked child, with the lock held by the fork handler and no other
  /// thread: visits every trace inherited from the parent, and forgets the
  /// parent's pins, whose walks have no thread in the child.
  static void forEachInChild(llvm::function_ref<void(TraceEncoder &)> visit);

private:
  /// The walk of both pinned forms: `lockList` takes the list's lock, or
  /// fails, which ends the walk.
  static bool walkPinned(llvm::function_ref<bool()> lockList,
                         llvm::function_ref<void(TraceEncoder &)> visit);
};

} // namespace quorv::tav::runtime::impl

#endif
