//===- SignalEndHost.cpp - A traced host that ends on a signal ------------===//
//
// tav-signal-end-host END ARGS CAPACITY STEPS
//
// Runs one traced instance of the trace-end model (TraceEndsModel.h) with
// the runtime argument string ARGS and buffers of CAPACITY words for STEPS
// steps, then, with the instance alive, ends the way END names:
//
//   delete     deletes the instance and returns 0 (the clean run);
//   abort      calls abort();
//   abort-mid-step  writes a record of the next step and calls abort();
//   null-write writes through a null pointer;
//   sigterm    another thread, which blocks the asynchronous signals, sends
//              SIGTERM to the process, as `timeout` does, while the main
//              thread waits;
//   sigint     as sigterm with SIGINT, to a host whose own SIGINT handler,
//              installed before the instance, prints the number of its
//              calls and the trace's state, then ends the process with the
//              signal's default action;
//   sigint-returns  as sigint, to a host whose SIGINT handler only sets a
//              flag, on which the main thread runs STEPS more steps, deletes
//              the instance and returns 0; 5 if the trace was not reported
//              complete after the signal;
//   sigxcpu    spins under a CPU time limit of one second;
//   overflow   recurses until the stack overflows;
//   fatal      makes the runtime fail on an instance without a trace;
//   two-signals  as sigterm, and a SIGINT a moment later;
//   fork       forks a child that runs the same trace to ARGS' file with
//              ".child" appended to its path and aborts; the parent waits for
//              it, prints how it ended, and deletes its own instance.
//   handlers   prints, for every signal the runtime may catch, whether its
//              disposition is the host's: a handler of its own for SIGTERM,
//              SIGHUP ignored, the default for the others.
//
// A trace file that is a FIFO gets a reader that never reads. Core dumps
// are switched off: the statuses are what the tests look at.
//
//===----------------------------------------------------------------------===//

#include "TraceEndsModel.h"

#include "quorv/TavRuntime.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace quorv::test;

namespace {

TracedModel *tracedGlobal;

/// Waits for a signal. Not pause(): ThreadSanitizer holds a signal back
/// until its thread makes a call, and one that came just before pause()
/// would wait for good.
void waitForSignals() { ::usleep(1000); }

/// Sends `signal` to the process, as `timeout` or a terminal does, from a
/// thread that never takes it.
void signalProcess(int signal) { ::kill(::getpid(), signal); }

// ThreadSanitizer runs a handler at once only for a signal that a thread
// sends itself: one from another thread may wait for a call that never
// comes. Under it the main thread raises the signal.
#ifdef __SANITIZE_THREAD__
constexpr bool SignalsFromAnotherThread = false;
#else
constexpr bool SignalsFromAnotherThread = true;
#endif

std::atomic<unsigned> interruptsGlobal{0};

void writeText(const char *text) {
  ssize_t ignored = ::write(STDOUT_FILENO, text, std::strlen(text));
  (void)ignored;
}

void onInterrupt(int signal) {
  unsigned calls = ++interruptsGlobal;
  TavTraceStatus status;
  tavRuntimeGetTraceStatus(tracedGlobal->header, &status);
  writeText(calls == 1 ? "host handler call 1" : "host handler call 2+");
  writeText(status.state == TavTraceComplete ? ", trace complete\n"
                                             : ", trace not complete\n");
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

std::atomic<bool> interruptedGlobal{false};

void onInterruptReturning(int) { interruptedGlobal = true; }

int runOnAfterInterrupt(uint64_t steps) {
  sigset_t interrupt, previous;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
  if (SignalsFromAnotherThread)
    std::thread([] { signalProcess(SIGINT); }).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!SignalsFromAnotherThread)
    ::raise(SIGINT);
  while (!interruptedGlobal)
    waitForSignals();
  TavTraceStatus status;
  tavRuntimeGetTraceStatus(tracedGlobal->header, &status);
  runTraceEndsSteps(*tracedGlobal, steps, steps);
  tavRuntimeFlushTrace(tracedGlobal->header);
  delete tracedGlobal;
  return status.state == TavTraceComplete ? 0 : 5;
}

void onTerminate(int) {}

const int CaughtSignalsGlobal[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL,
                                   SIGTERM, SIGINT,  SIGHUP, SIGXCPU};
// The dispositions before the first instance: the host's own, or a
// sanitizer's.
struct sigaction hostActionsGlobal[NSIG];

void hostHandlers() {
  struct sigaction action = {};
  action.sa_handler = onTerminate;
  sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGHUP, SIG_IGN);
  for (int signal : CaughtSignalsGlobal)
    sigaction(signal, nullptr, &hostActionsGlobal[signal]);
}

/// Sends `first` to the process from a thread that never takes it, and
/// `second`, if any, a moment later.
void signalFromAnotherThread(int first, int second) {
  if (!SignalsFromAnotherThread) {
    ::raise(first);
    if (second != 0)
      ::raise(second);
  }
  sigset_t all;
  sigfillset(&all);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread([first, second] {
    signalProcess(first);
    if (second == 0)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    signalProcess(second);
  }).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  for (;;)
    waitForSignals();
}

// Deeper with every call, until the stack runs out; the bound only keeps
// the compiler from seeing a recursion without an end.
__attribute__((noinline)) uint64_t recurse(uint64_t depth) {
  volatile char frame[256];
  frame[0] = char(depth);
  if (depth == UINT64_MAX)
    return frame[0];
  return recurse(depth + 1) + frame[0];
}

/// `args` with `suffix` appended to the value of its traceFile key.
std::string withFileSuffix(std::string args, const std::string &suffix) {
  size_t end = args.find(';', args.find("traceFile="));
  return args.insert(end == std::string::npos ? args.size() : end, suffix);
}

int forkAndAbort(const TraceModelDescription &model, const std::string &args,
                 uint64_t steps) {
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    TracedModel own(model, withFileSuffix(args, ".child").c_str());
    own.initialized();
    runTraceEndsSteps(own, 0, steps);
    std::abort();
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::printf("child: %s %d\n", WIFSIGNALED(status) ? "signal" : "exit",
              WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  delete tracedGlobal;
  return 0;
}

int checkHandlers() {
  for (int signal : CaughtSignalsGlobal) {
    struct sigaction current;
    sigaction(signal, nullptr, &current);
    bool hosts = current.sa_sigaction == hostActionsGlobal[signal].sa_sigaction;
    std::printf("%d %s\n", signal, hosts ? "host's" : "replaced");
  }
  delete tracedGlobal;
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s END ARGS CAPACITY STEPS\n", argv[0]);
    return 2;
  }
  std::string end = argv[1];
  std::string args = argv[2];
  uint64_t capacity = std::strtoull(argv[3], nullptr, 10);
  uint64_t steps = std::strtoull(argv[4], nullptr, 10);
  rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  if (end == "sigint") {
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigaction(SIGINT, &action, nullptr);
  }
  if (end == "handlers")
    hostHandlers();
  if (end == "sigint-returns") {
    struct sigaction action = {};
    action.sa_handler = onInterruptReturning;
    sigaction(SIGINT, &action, nullptr);
  }
  // Never destroyed: whatever runs at the process's end may still read it.
  static TraceModelDescription &model =
      *new TraceModelDescription("ends", traceEndsTaps(), capacity);
  // A trace to a FIFO gets a reader that never reads: the worker's first
  // large write blocks for good.
  size_t pathAt = args.find("traceFile=");
  struct stat file;
  if (pathAt != std::string::npos) {
    std::string path =
        args.substr(pathAt + 10, args.find(';', pathAt) - pathAt - 10);
    if (::stat(path.c_str(), &file) == 0 && S_ISFIFO(file.st_mode) &&
        ::open(path.c_str(), O_RDONLY | O_NONBLOCK) < 0)
      return 4;
  }
  tracedGlobal = new TracedModel(model, args.c_str());
  tracedGlobal->initialized();
  runTraceEndsSteps(*tracedGlobal, 0, steps);
  if (end == "delete") {
    delete tracedGlobal;
    return 0;
  }
  if (end == "abort")
    std::abort();
  if (end == "abort-mid-step") {
    tracedGlobal->record({1, {0x55}});
    std::abort();
  }
  if (end == "null-write") {
    *static_cast<volatile int *>(nullptr) = 1;
  }
  if (end == "sigterm" || end == "sigint")
    signalFromAnotherThread(end == "sigterm" ? SIGTERM : SIGINT, 0);
  if (end == "sigint-returns")
    return runOnAfterInterrupt(steps);
  if (end == "two-signals")
    signalFromAnotherThread(SIGTERM, SIGINT);
  if (end == "sigxcpu") {
    rlimit cpu = {1, RLIM_INFINITY};
    setrlimit(RLIMIT_CPU, &cpu);
    // A call now and then: ThreadSanitizer delivers a signal only there.
    for (;;) {
      for (volatile uint32_t spin = 0; spin < 1000000; ++spin)
        continue;
      ::usleep(1);
    }
  }
  if (end == "overflow")
    return int(recurse(0));
  if (end == "fatal") {
    static const TavRuntimeModelInfo plain = {TAV_RUNTIME_API_VERSION, 8,
                                              "plain", nullptr};
    const TavRuntimeAPICallbacks *api =
        quorv::tav::runtime::getTavRuntimeAPICallbacks();
    api->swapTraceBuffer(api->allocInstance(&plain, nullptr));
    return 3;
  }
  if (end == "fork")
    return forkAndAbort(model, args, steps);
  if (end == "handlers")
    return checkHandlers();
  std::fprintf(stderr, "unknown end %s\n", end.c_str());
  return 2;
}
