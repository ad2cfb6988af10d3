//===- ProcessEnds.h - Fork, exit and fatal errors of the process -*- C++
//-*-===//
//
// The only place that knows what becomes of traces and printed text when
// the process forks, exits or meets a fatal error. It acts on the list of
// live traces (trace/LiveTraces.h), never on instances: a trace outlives its
// instance's place in the registry while it is being deleted.
//
// - fork(): every lock below is held across it, in the order of the table
//   in ProcessEnds.cpp, so that the child inherits none held by a thread it
//   lacks; in the child every inherited trace is left to the parent (its
//   worker forgotten, its writer's buffered output dropped).
// - exit(): the exit handler completes every checkpoint being written
//   (runtime/CheckpointWriter.h), then every live trace as deletion would,
//   without holding any lock while it waits for a worker, and writes out
//   the printed text; a trace started after it ran has it registered again.
// - a fatal error: its message is out first; then the printed text and every
//   trace's handed-over buffers are written out within a bound, in which a
//   checkpoint being written is completed or its file removed, and the
//   process aborts.
// - a signal that ends the run (runtime/SignalRescue.h): the rescue thread
//   drains every trace as a fatal error does, with the complete steps lent
//   to the signalled thread's models.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_PROCESSENDS_H
#define QUORV_TAV_RUNTIME_PROCESSENDS_H

#include <chrono>
#include <pthread.h>

namespace quorv::tav::runtime::impl {

class ProcessEnds {
public:
  /// At every entry that may start threads or print (allocation, the print
  /// callback): registers the fork handlers and the fatal-error handler the
  /// first time. One relaxed load on later calls.
  static void enterLibrary();
  /// When a trace's worker starts, or something is printed: registers the
  /// exit handler unless it is registered and has not yet run. So a trace
  /// started or a text printed by a host's exit handler or static destructor
  /// that runs after ours is still completed and written out. One relaxed
  /// load while it is registered.
  /// Worker or simulation thread, or an exit handler: takes no lock, one
  /// atomic exchange decides which thread registers.
  static void watchExit();
  /// The drain of a fatal error, between its message and the abort: writes
  /// out the printed text and every live trace (all that was handed over,
  /// a recorder's file, an end under way on another thread) by `deadline`
  /// at most, and returns; the caller aborts the process. The first caller
  /// drains; a later one on another thread waits for that one to abort the
  /// process, one on the draining thread (a failure inside the drain)
  /// returns at once.
  /// Fatal path, any thread (the failing one, or one that stands in for
  /// it): waits for no lock and no worker beyond `deadline`, allocates
  /// only what the writers need.
  static void drainBefore(std::chrono::steady_clock::time_point deadline);

  /// True once a fatal error, or a signal's rescue, is on its way out.
  /// Signal handler: one atomic load.
  static bool isAborting();
  /// From now on a fatal error on a simulation thread also writes out the
  /// complete steps in the buffers lent to that thread's models, and every
  /// file drained ends as the end of its trace would end it.
  static void keepLentStepsAtFatalErrors();
  /// Ends every live trace as a fatal error's drain does, with the complete
  /// steps lent to the models of `signalledThread`, which is stopped in a
  /// signal handler; then joins the workers that ended, so that the
  /// instances live on untraced if the process does. Within `timeout` in
  /// all. False, doing nothing, when a fatal error is already under way.
  /// Rescue thread: waits for nothing without a bound.
  static bool rescueTraces(pthread_t signalledThread,
                           std::chrono::steady_clock::duration timeout);
};

} // namespace quorv::tav::runtime::impl

#endif
