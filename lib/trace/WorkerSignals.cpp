//===- WorkerSignals.cpp - Signals kept off the runtime's threads ---------===//

#include "trace/WorkerSignals.h"

#include <initializer_list>
#include <pthread.h>

namespace quorv::tav::runtime::impl {

// Starts from the full signal set and removes the synchronous ones; the mask saved in `previous`
// belongs to the constructing thread, so the destructor must run there too.
AsynchronousSignalsBlocked::AsynchronousSignalsBlocked() {
  sigset_t blocked;
  sigfillset(&blocked);
  for (int synchronous :
       {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGXFSZ})
    sigdelset(&blocked, synchronous);
  // SIG_BLOCK adds to the mask, so a signal already blocked stays blocked, even a synchronous one.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
}

AsynchronousSignalsBlocked::~AsynchronousSignalsBlocked() {
  // SIG_SETMASK replaces the whole mask, so nested guards must end in reverse order.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace quorv::tav::runtime::impl
