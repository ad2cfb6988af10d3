//===- SignalRescue.h - Traces kept through fatal signals -------*- C++ -*-===//
//
// A run that ends on abort(), a crash, a kill from a batch system or a
// Ctrl-C would leave its trace files cut wherever the workers were. With
// the argument key "traceSignals" the process catches those signals: the
// handler, which may do only what is async-signal-safe, wakes the rescue
// thread and waits for it within a bound; the rescue thread ends every live
// trace as a fatal error's drain does (runtime/ProcessEnds.h). The handler
// then puts back the disposition it replaced and raises the signal again, so
// that the host's own handler runs and the process ends as it would have
// without the runtime.
//
// - The complete steps lent to the models of the signalled thread are kept
//   when the signal stopped it outside a change of its lent buffer.
// - A second signal during the rescue, or one on the rescue thread, ends
//   the process at once with the signal's default action.
// - A signal the host ignores stays ignored.
// - A forked child keeps the handlers but not the rescue thread: the
//   parent's traces are the parent's; the child gets a rescue thread of its
//   own when it starts a trace.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_SIGNALRESCUE_H
#define QUORV_TAV_RUNTIME_SIGNALRESCUE_H

namespace quorv::tav::runtime::impl {

class SignalRescue {
public:
  /// For an instance allocated with "traceSignals": the first call starts
  /// the rescue thread and installs the handlers for the process; `debug`
  /// has the rescue say what it does.
  static void install(bool debug);
  /// On a thread that is to run instances, once the handlers are installed:
  /// gives it an alternate signal stack, so that a stack overflow is caught
  /// too, and, in a forked child, starts the child's rescue thread. One
  /// thread-local load on later calls.
  static void watchThisThread();
};

} // namespace quorv::tav::runtime::impl

#endif
