//===- WorkerSignals.h - Signals kept off the runtime's threads -*- C++ -*-===//
//
// The runtime's threads live inside a host's process. A signal sent to the
// process goes to any thread that does not block it, and a host's handler
// that ran on a trace worker would run beside the very trace it may want to
// end. So every thread the runtime starts blocks the asynchronous signals
// from its first instruction on: it is started while they are blocked on the
// starting thread, whose own mask is then put back.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_WORKERSIGNALS_H
#define QUORV_TAV_RUNTIME_WORKERSIGNALS_H

#include <signal.h>

namespace quorv::tav::runtime::impl {

/// Blocks the asynchronous signals on the current thread while it lives, so
/// that threads started meanwhile inherit the mask; restores the previous
/// mask when it goes. The signals a thread raises by its own fault or its
/// own write (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT,
/// SIGXFSZ) stay deliverable, so that they keep the host's disposition.
class AsynchronousSignalsBlocked {
public:
  AsynchronousSignalsBlocked();
  ~AsynchronousSignalsBlocked();
  AsynchronousSignalsBlocked(const AsynchronousSignalsBlocked &) = delete;
  AsynchronousSignalsBlocked &
  operator=(const AsynchronousSignalsBlocked &) = delete;

private:
  sigset_t previous;
};

} // namespace quorv::tav::runtime::impl

#endif
