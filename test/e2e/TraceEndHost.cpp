//===- TraceEndHost.cpp - A traced host that ends its run in one way ------===//
//
// tav-trace-end-host END ARGS CAPACITY STEPS
//
// Runs one traced instance of a small model with the runtime argument
// string ARGS and trace buffers of CAPACITY words for STEPS steps, then ends
// the way END names:
//
//   delete  deletes the instance and returns 0 from main (the clean run);
//   flush-delete  flushes the trace before the last step, runs that step,
//           deletes the instance and returns 0 from main;
//   return  returns 0 from main with the instance alive;
//   exit    calls exit(0) with the instance alive;
//   exit-deleting  calls exit(0) while another thread deletes the instance:
//           the exit handler and the deletion meet on the one trace;
//   static-delete  returns 0 from main with the instance alive, which the
//           destructor of an object made before the trace started deletes;
//   fatal   hands the lent buffer over, prints through the callback table,
//           and then makes the runtime fail on another instance;
//   fatal-deleting  makes the runtime fail on another instance while a
//           thread of its own deletes the traced one: the failure comes
//           once the deletion has begun writing the end of the file, whose
//           first writes are slowed so that the end is certainly under way;
//   flush-fatal-stuck  flushes the trace before the last step, keeps a
//           copy of its file at the trace file's path with ".flushed"
//           appended, runs that step and makes the runtime fail on another
//           instance while every write of the process takes 0.3 s: the
//           drain's bound passes while the trace is written again;
//   worker-oom  after the STEPS steps limits the process's address space
//           to a little more than it uses and steps on until memory runs
//           out, as a recorder's growing copies make it do on its worker;
//           exit code 3 if it never does;
//   exit-fatal  hands the lent buffer over and calls exit(0), whose handler
//           meets a fill above the capacity in an older instance that
//           traces to ARGS' file with ".broken" appended: a fatal error
//           inside the exit handler;
//   late-handler  returns 0 from main with the instance alive and an exit
//           handler of its own, registered before the trace started, so
//           that it runs after the runtime's: it checks that the trace is
//           complete, steps, flushes and deletes the instance, then runs the
//           same trace again to ARGS' file with ".late" appended and leaves
//           that instance alive. Exit code 5 if the first trace is not
//           reported complete;
//   sigint  simulates on a thread of its own while the main thread, which
//           blocks SIGINT, sends SIGINT to the process; the handler only
//           sets a flag, on which the simulation thread deletes its
//           instance. Prints how many signals were handled on the
//           simulation thread and elsewhere, exit code 0 only if none were
//           handled elsewhere.
//
// For every end but sigint the run is the same, so the trace files of two
// ends can be compared whole.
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
#include <dlfcn.h>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace quorv::test;

namespace {

// The deleting thread of the fatal-deleting end: its first writes are
// slowed, so that the failure meets the end under way.
thread_local bool slowedThreadGlobal = false;
std::atomic<unsigned> slowedWritesGlobal{0};
constexpr unsigned SlowedWrites = 20;

// Every write of every thread, in the flush-fatal-stuck end.
std::atomic<bool> stuckGlobal{false};

void slowDown() {
  if (slowedThreadGlobal && slowedWritesGlobal.fetch_add(1) < SlowedWrites)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (stuckGlobal.load(std::memory_order_relaxed))
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

} // namespace

// The runtime reaches these through its PLT, as it reaches the C library's;
// every other thread's writes go straight on.
extern "C" ssize_t write(int fd, const void *data, size_t size) {
  slowDown();
  return syscall(SYS_write, fd, data, size);
}

extern "C" size_t fwrite(const void *data, size_t size, size_t count,
                         FILE *file) {
  static auto *next =
      reinterpret_cast<size_t (*)(const void *, size_t, size_t, FILE *)>(
          dlsym(RTLD_NEXT, "fwrite"));
  slowDown();
  return next(data, size, count, file);
}

namespace {

std::atomic<bool> interruptedGlobal{false};
std::atomic<unsigned> onSimulationThreadGlobal{0};
std::atomic<unsigned> elsewhereGlobal{0};
pthread_t simulationThreadGlobal;

// The instances of the late-handler end: the host's exit handler runs after
// the runtime's.
const TraceModelDescription *lateModelGlobal;
std::string lateArgsGlobal;
uint64_t lateStepsGlobal;
TracedModel *lateFirstGlobal;
TracedModel *lateSecondGlobal;

void lateExitHandler() {
  TavTraceStatus status;
  tavRuntimeGetTraceStatus(lateFirstGlobal->header, &status);
  if (status.state != TavTraceComplete)
    _exit(5);
  // Untraced from here on: the file stays as the exit handler left it.
  runTraceEndsSteps(*lateFirstGlobal, lateStepsGlobal, 5);
  tavRuntimeFlushTrace(lateFirstGlobal->header);
  delete lateFirstGlobal;
  lateSecondGlobal =
      new TracedModel(*lateModelGlobal, (lateArgsGlobal + ".late").c_str());
  lateSecondGlobal->initialized();
  runTraceEndsSteps(*lateSecondGlobal, 0, lateStepsGlobal);
}

void onInterrupt(int) {
  if (pthread_equal(pthread_self(), simulationThreadGlobal))
    ++onSimulationThreadGlobal;
  else
    ++elsewhereGlobal;
  interruptedGlobal = true;
}

int interruptedRun(const TraceModelDescription &model, const char *args,
                   uint64_t steps) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = onInterrupt;
  sigaction(SIGINT, &action, nullptr);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);

  std::atomic<bool> tracing{false}, done{false};
  std::thread simulation([&] {
    simulationThreadGlobal = pthread_self();
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    TracedModel traced(model, args);
    traced.initialized();
    tracing = true;
    // Runs until a signal has been seen while tracing, as a host that stops
    // on Ctrl-C would, and then a little longer so that more arrive.
    uint64_t step = 0;
    for (; !interruptedGlobal; step += 64)
      runTraceEndsSteps(traced, step, 64);
    runTraceEndsSteps(traced, step, steps);
    traced.remove();
    done = true;
  });
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  while (!tracing)
    std::this_thread::yield();
  while (!done) {
    kill(getpid(), SIGINT);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  simulation.join();
  std::printf("%u on the simulation thread, %u elsewhere\n",
              onSimulationThreadGlobal.load(), elsewhereGlobal.load());
  return elsewhereGlobal == 0 && onSimulationThreadGlobal != 0 ? 0 : 1;
}

/// A swap by a model without trace instrumentation: the runtime's fatal
/// error, on an instance of its own. Does not return.
void failOnAnotherInstance() {
  const TavRuntimeAPICallbacks *api =
      quorv::tav::runtime::getTavRuntimeAPICallbacks();
  static const TavRuntimeModelInfo plain = {TAV_RUNTIME_API_VERSION, 8, "plain",
                                            nullptr};
  api->swapTraceBuffer(api->allocInstance(&plain, nullptr));
}

TavFormatDescriptor formatRecord(uint64_t kind) {
  TavFormatDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof(descriptor));
  descriptor.kind = kind;
  return descriptor;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s END ARGS CAPACITY STEPS\n", argv[0]);
    return 2;
  }
  std::string end = argv[1];
  const char *args = argv[2];
  uint64_t capacity = std::strtoull(argv[3], nullptr, 10);
  uint64_t steps = std::strtoull(argv[4], nullptr, 10);
  // Never destroyed: a host returning from main with the instance alive, or
  // deleting it on another thread while it exits, leaves the description in
  // place for whatever runs at exit.
  static TraceModelDescription &model =
      *new TraceModelDescription("ends", traceEndsTaps(), capacity);
  if (end == "sigint")
    return interruptedRun(model, args, steps);
  if (end == "late-handler") {
    lateModelGlobal = &model;
    lateArgsGlobal = args;
    lateStepsGlobal = steps;
    std::atexit(lateExitHandler);
    lateFirstGlobal = new TracedModel(model, args);
    lateFirstGlobal->initialized();
    runTraceEndsSteps(*lateFirstGlobal, 0, steps);
    return 0;
  }
  // Older than the traced instance, so that the exit handler comes to it
  // first. Never deleted.
  static TracedModel *broken;
  if (end == "exit-fatal") {
    broken = new TracedModel(model, (std::string(args) + ".broken").c_str());
    broken->initialized();
  }

  // Never deleted but by the clean end: the runtime must complete the trace
  // of a live instance at exit. Held by a global, as a leak checker wants.
  static TracedModel *traced;
  if (end == "static-delete") {
    // Its destructor runs after everything registered at exit once the
    // trace has started.
    static struct Deleter {
      ~Deleter() { delete traced; }
    } deleter;
    end = "return";
  }
  traced = new TracedModel(model, args);
  traced->initialized();
  bool flushFirst =
      (end == "flush-delete" || end == "flush-fatal-stuck") && steps > 0;
  runTraceEndsSteps(*traced, 0, flushFirst ? steps - 1 : steps);
  if (flushFirst) {
    tavRuntimeFlushTrace(traced->header);
    if (end == "flush-fatal-stuck") {
      std::string path = std::strstr(args, "traceFile=") + 10;
      std::filesystem::copy_file(path, path + ".flushed");
    }
    runTraceEndsSteps(*traced, steps - 1, 1);
  }
  if (end == "flush-fatal-stuck") {
    if (traced->header->traceBufferSize != 0)
      traced->swap();
    stuckGlobal = true;
    failOnAnotherInstance();
    return 3;
  }
  if (end == "delete" || end == "flush-delete") {
    delete traced;
    return 0;
  }
  if (end == "return")
    return 0;
  if (end == "exit")
    std::exit(0);
  if (end == "exit-deleting") {
    static std::atomic<bool> deleting{false};
    std::thread([] {
      deleting = true;
      delete traced;
    }).detach();
    while (!deleting)
      std::this_thread::yield();
    std::exit(0);
  }
  if (end == "fatal-deleting") {
    static std::atomic<bool> deleted{false};
    std::thread([] {
      slowedThreadGlobal = true;
      delete traced;
      deleted = true;
    }).detach();
    // A trace already complete (its window closed) writes nothing more.
    while (slowedWritesGlobal == 0 && !deleted)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    failOnAnotherInstance();
    return 3;
  }
  if (end == "worker-oom") {
    // The pages the process has mapped, from /proc/self/statm.
    unsigned long pages = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%lu", &pages) != 1)
        pages = 0;
      std::fclose(statm);
    }
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max =
        pages * uint64_t(sysconf(_SC_PAGESIZE)) + (uint64_t(3) << 20);
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0)
      return 4;
    for (uint64_t step = steps; step < 1000 * steps; step += steps)
      runTraceEndsSteps(*traced, step, steps);
    return 3;
  }
  if (end == "exit-fatal") {
    if (traced->header->traceBufferSize != 0)
      traced->swap();
    broken->header->traceBufferSize = uint32_t(capacity) + 1;
    std::exit(0);
  }
  if (end == "fatal") {
    // What the model handed over is written out; the lent buffer, empty
    // here, never is.
    if (traced->header->traceBufferSize != 0)
      traced->swap();
    static const char printed[] = "printed before the failure\n";
    TavFormatDescriptor text = formatRecord(TavFormatText);
    text.payload.text.textLength = sizeof(printed) - 1;
    const TavFormatDescriptor stream[] = {text, formatRecord(TavFormatEnd)};
    const TavRuntimeAPICallbacks *api =
        quorv::tav::runtime::getTavRuntimeAPICallbacks();
    api->format(stream, printed);
    failOnAnotherInstance();
    return 3;
  }
  std::fprintf(stderr, "unknown end %s\n", end.c_str());
  return 2;
}
