//===- SignalRescue.cpp - Traces kept through fatal signals ---------------===//

#include "runtime/SignalRescue.h"
#include "runtime/ProcessEnds.h"
#include "support/ErrorText.h"
#include "support/Messages.h"
#include "support/ThreadSafety.h"
#include "trace/WorkerSignals.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace quorv::tav::runtime::impl {

namespace {

struct RescuedSignal {
  int number;
  const char *name;
};
constexpr RescuedSignal RescuedSignalsGlobal[] = {
    {SIGABRT, "SIGABRT"}, {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},
    {SIGFPE, "SIGFPE"},   {SIGILL, "SIGILL"},   {SIGTERM, "SIGTERM"},
    {SIGINT, "SIGINT"},   {SIGHUP, "SIGHUP"},   {SIGXCPU, "SIGXCPU"}};

const char *signalName(int number) {
  for (const RescuedSignal &rescued : RescuedSignalsGlobal)
    if (rescued.number == number)
      return rescued.name;
  return "?";
}

// The rescue's own bound, and the handler's: the rescue's and the time to
// say so and to wake the handler.
constexpr std::chrono::seconds RescueTimeout(5);
constexpr int HandlerTimeoutMilliseconds = 6000;
// Enough for the handler and a host's handler that it raises on it.
constexpr size_t AlternateStackBytes = 256 * 1024;

// Written before the handlers are installed, then only read by them.
struct sigaction replacedGlobal[NSIG];

enum RescueState : int { Idle, Rescuing, Done };
std::atomic<int> rescueStateGlobal{Idle};
std::atomic<bool> handlersInstalledGlobal{false};
std::atomic<bool> installClaimedGlobal{false};
std::atomic<bool> debugGlobal{false};

// The process whose rescue thread reads the wake pipe: a forked child, whose
// getpid() differs, has none until it starts one.
std::atomic<pid_t> rescuePidGlobal{0};
std::atomic<int> wakeWriteGlobal{-1};
std::atomic<int> doneReadGlobal{-1};
// What the handler asks of the rescue thread, published by the wake pipe.
std::atomic<int> requestedSignalGlobal{0};
std::atomic<pthread_t> signalledThreadGlobal{0};

// Taken to start a rescue thread; held across fork() so that a child never
// inherits it held by a thread it lacks.
Mutex startMutexGlobal;
// Every end of the two pipes of the latest rescue thread, for a forked
// child to close before it makes its own.
int pipeEndsGlobal[4] GUARDED_BY(startMutexGlobal) = {-1, -1, -1, -1};

void lockStart() NO_THREAD_SAFETY_ANALYSIS { startMutexGlobal.lock(); }
void unlockStart() NO_THREAD_SAFETY_ANALYSIS { startMutexGlobal.unlock(); }

// Signal handler: async-signal-safe calls only. Ends the process with the
// signal's default action, core dump included.
[[noreturn]] void endAtOnce(int signal) {
  struct sigaction defaultAction = {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  sigaction(signal, &defaultAction, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);
}

// Signal handler: async-signal-safe calls only; takes no lock and
// allocates nothing. Waits for the rescue thread within its bound.
void waitForRescue(int signal) {
  requestedSignalGlobal.store(signal);
  signalledThreadGlobal.store(pthread_self());
  char byte = 1;
  ssize_t written;
  do
    written = ::write(wakeWriteGlobal.load(), &byte, 1);
  while (written < 0 && errno == EINTR);
  if (written != 1)
    return;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 +
                   (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= HandlerTimeoutMilliseconds)
      return;
    pollfd done = {doneReadGlobal.load(), POLLIN, 0};
    int ready = ::poll(&done, 1, int(HandlerTimeoutMilliseconds - elapsed));
    if (ready > 0 || (ready < 0 && errno != EINTR))
      return;
  }
}

bool isFault(int signal, const siginfo_t *info) {
  return (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE ||
          signal == SIGILL) &&
         info && info->si_code > 0;
}

// Signal handler, on any thread and on the alternate stack: async-signal-
// safe calls only; takes no lock and allocates nothing.
void onEndingSignal(int signal, siginfo_t *info, void *) {
  int savedErrno = errno;
  int state = Idle;
  if (rescueStateGlobal.compare_exchange_strong(state, Rescuing)) {
    // A fatal error's abort() has drained the traces already.
    if (!ProcessEnds::isAborting() && rescuePidGlobal.load() == getpid())
      waitForRescue(signal);
    rescueStateGlobal.store(Done);
  } else if (state == Rescuing) {
    endAtOnce(signal);
  }
  // Done: the traces are written; the host's disposition decides.
  sigaction(signal, &replacedGlobal[signal], nullptr);
  // A fault comes again when the instruction runs again, with the address
  // and the core dump the host would have had; anything else is raised.
  if (!isFault(signal, info))
    raise(signal);
  errno = savedErrno;
}

// Rescue thread: woken once, while the signalled thread waits in the
// handler; every wait it makes is bounded by the rescue's.
void rescueOnce(int wakeRead, int doneWrite) {
  char byte;
  for (;;) {
    ssize_t got = ::read(wakeRead, &byte, 1);
    if (got == 1)
      break;
    if (got < 0 && errno == EINTR)
      continue;
    return;
  }
  auto start = std::chrono::steady_clock::now();
  int signal = requestedSignalGlobal.load();
  std::string number = std::to_string(signal);
  bool debug = debugGlobal.load();
  if (debug)
    printDebugLineBefore("Caught signal " + number + " (" + signalName(signal) +
                             "): writing every trace before the process ends",
                         start + std::chrono::seconds(1));
  auto left = RescueTimeout - (std::chrono::steady_clock::now() - start);
  if (ProcessEnds::rescueTraces(signalledThreadGlobal.load(), left) && debug)
    printDebugLineBefore("Traces written; raising signal " + number + " again",
                         start + RescueTimeout);
  while (::write(doneWrite, &byte, 1) < 0 && errno == EINTR)
    continue;
}

void warnNoRescue(const char *reason) {
  printWarning(std::string("Unable to start the signal rescue thread (") +
               reason + "). Traces will not be written on a crash.");
}

void closePipeEnds() REQUIRES(startMutexGlobal) {
  for (int &end : pipeEndsGlobal) {
    if (end >= 0)
      ::close(end);
    end = -1;
  }
}

/// Starts the rescue thread of this process, with pipes of its own.
bool startRescueThread() REQUIRES(startMutexGlobal) {
  // In a forked child the ends are the parent's rescue thread's.
  closePipeEnds();
  int wake[2], done[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    warnNoRescue(ErrorText(errno).c_str());
    return false;
  }
  if (::pipe2(done, O_CLOEXEC) != 0) {
    int error = errno;
    ::close(wake[0]);
    ::close(wake[1]);
    warnNoRescue(ErrorText(error).c_str());
    return false;
  }
  try {
    // Asynchronous signals go to the threads that run the host's code.
    AsynchronousSignalsBlocked inheritedByRescue;
    int wakeRead = wake[0], doneWrite = done[1];
    std::thread([wakeRead, doneWrite] {
      rescueOnce(wakeRead, doneWrite);
    }).detach();
  } catch (const std::system_error &error) {
    for (int end : {wake[0], wake[1], done[0], done[1]})
      ::close(end);
    warnNoRescue(error.what());
    return false;
  }
  pipeEndsGlobal[0] = wake[0];
  pipeEndsGlobal[1] = wake[1];
  pipeEndsGlobal[2] = done[0];
  pipeEndsGlobal[3] = done[1];
  wakeWriteGlobal.store(wake[1]);
  doneReadGlobal.store(done[0]);
  // Last: a handler wakes only a thread that reads.
  rescuePidGlobal.store(::getpid());
  rescueStateGlobal.store(Idle);
  return true;
}

/// The alternate signal stack of one thread, made unless it has one (a
/// host's or a sanitizer's), and let go when the thread ends.
class AlternateStack {
public:
  void ensure() {
    if (made)
      return;
    made = true;
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE))
      return;
    void *memory = mmap(nullptr, AlternateStackBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED)
      return;
    stack_t ours = {};
    ours.ss_sp = memory;
    ours.ss_size = AlternateStackBytes;
    if (sigaltstack(&ours, nullptr) != 0) {
      munmap(memory, AlternateStackBytes);
      return;
    }
    this->memory = memory;
  }
  ~AlternateStack() {
    if (!memory)
      return;
    stack_t current;
    // Kept if another took its place or a handler runs on it.
    if (sigaltstack(nullptr, &current) != 0 || current.ss_sp != memory ||
        (current.ss_flags & SS_ONSTACK))
      return;
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    if (sigaltstack(&off, nullptr) == 0)
      munmap(memory, AlternateStackBytes);
  }

private:
  bool made = false;
  void *memory = nullptr;
};

thread_local AlternateStack alternateStackGlobal;

} // namespace

void SignalRescue::install(bool debug) {
  if (debug)
    debugGlobal = true;
  if (installClaimedGlobal.load(std::memory_order_relaxed) ||
      installClaimedGlobal.exchange(true)) {
    watchThisThread();
    return;
  }
  {
    MutexLock lock(startMutexGlobal);
    if (!startRescueThread())
      return;
  }
  if (pthread_atfork(lockStart, unlockStart, unlockStart) != 0)
    printWarning("Unable to register the fork handlers of the signal rescue: "
                 "a child process that forks may block at its first trace.");
  ProcessEnds::keepLentStepsAtFatalErrors();
  for (const RescuedSignal &rescued : RescuedSignalsGlobal) {
    struct sigaction current;
    if (sigaction(rescued.number, nullptr, &current) != 0)
      continue;
    // A host that ignores a signal (nohup's SIGHUP) goes on through it.
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN)
      continue;
    replacedGlobal[rescued.number] = current;
    struct sigaction ours = {};
    ours.sa_sigaction = onEndingSignal;
    // No signal is held back while the rescue runs: a second one ends the
    // process at once.
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    sigaction(rescued.number, &ours, nullptr);
  }
  handlersInstalledGlobal = true;
  watchThisThread();
}

void SignalRescue::watchThisThread() {
  if (!handlersInstalledGlobal.load(std::memory_order_relaxed))
    return;
  alternateStackGlobal.ensure();
  pid_t self = ::getpid();
  if (rescuePidGlobal.load() == self)
    return;
  MutexLock lock(startMutexGlobal);
  if (rescuePidGlobal.load() != self)
    startRescueThread();
}

} // namespace quorv::tav::runtime::impl
