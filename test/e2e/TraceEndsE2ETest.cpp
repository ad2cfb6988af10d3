//===- TraceEndsE2ETest.cpp - Traces at every end of a run ----------------===//
//
// A host program ends the same traced run in different ways; each trace
// file must equal the file of the clean run (the instance deleted) up to the
// point the end reached. FST files are compared as gtkwave's fst2vcd reads
// them back.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "ScratchDirectory.h"
#include "Text.h"
#include "TraceEndsModel.h"
#include "TraceEndsSupport.h"

#include "gtest/gtest.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quorv::test;

// Hosts call exit() from signal handlers to keep their traces on Ctrl-C,
// which one row here does on purpose: ThreadSanitizer would report every
// call the exit handlers make there.
extern "C" const char *__tsan_default_options() {
  return "report_signal_unsafe=0";
}

// A forked child that ends with exit() lacks the parent's other threads,
// whose stacks held what the parent was deleting: LeakSanitizer would
// report that as the child's leak.
static bool leakCheckOffGlobal = false;
extern "C" int __lsan_is_turned_off() { return leakCheckOffGlobal; }

namespace {

const char *const FatalMessage =
    "[TavRuntime] Internal Error: swapTraceBuffer called on model without "
    "trace instrumentation\n";

struct EndCase {
  const char *end;
  /// The host's exit code, or -1 when it is killed by SIGABRT.
  int exitCode;
  /// Lines of the clean run's VCD file that this end does not reach.
  unsigned missingLines;
  /// What the host prints on standard error and standard output.
  std::string err = "";
  std::string out = "";
  /// A second trace file, at the path with this suffix, that must equal the
  /// clean run's too; none if empty.
  std::string secondSuffix = "";
};

struct RunSize {
  uint64_t capacity;
  uint64_t steps;
};

// Small buffers swap hundreds of times; 2^20-word ones leave most of the run
// in the queue or lent to the model when the run ends. An exit while another
// thread deletes the instance leaves the trace to whichever ends it first,
// and the other waits for it. A fatal error writes
// out what was handed over, which is all but the final timestamp line. A
// delete from a static destructor, after the trace was completed at exit,
// changes nothing. A fatal error inside the exit handler still writes out
// the other traces, as any fatal error does. Steps after the exit handler
// completed a trace are not traced, and a trace started after it ran is
// completed all the same. A fatal error while another thread's deletion
// writes the end of the file waits for that end: the file is whole.
TEST(TraceEnds, EveryEndCompletesTheTrace) {
  const EndCase ends[] = {
      {"flush-delete", 0, 0},
      {"return", 0, 0},
      {"exit", 0, 0},
      {"exit-deleting", 0, 0},
      {"static-delete", 0, 0},
      {"late-handler", 0, 0, "", "", ".late"},
      {"fatal", -1, 1, FatalMessage, "printed before the failure\n"},
      {"fatal-deleting", -1, 0, FatalMessage},
      {"exit-fatal", -1, 1,
       "[TavRuntime] Internal Error: Trace buffer size "
       "exceeds capacity\n"}};
  const RunSize runs[] = {{40, 500}, {uint64_t(1) << 20, 400000}};
  for (TraceFormat format : traceFormats()) {
    for (const RunSize &run : runs) {
      ScratchDirectory dir;
      std::string reference = dir.file("clean" + format.suffix);
      ChildResult clean = runTraceEndHost("delete", format.args(reference),
                                          run.capacity, run.steps);
      ASSERT_EQ(clean.exitCode, 0) << clean.err;
      ASSERT_EQ(clean.out + clean.err, "");
      std::string expected = traceText(format, reference);
      ASSERT_NE(expected, "");
      for (const EndCase &end : ends) {
        SCOPED_TRACE(format.suffix + " " + end.end + " capacity " +
                     std::to_string(run.capacity));
        std::string path = dir.file(std::string(end.end) + format.suffix);
        ChildResult result = runTraceEndHost(end.end, format.args(path),
                                             run.capacity, run.steps);
        if (end.exitCode < 0)
          EXPECT_EQ(result.signal, SIGABRT);
        else
          EXPECT_EQ(result.exitCode, end.exitCode);
        EXPECT_EQ(result.err, end.err);
        EXPECT_EQ(result.out, end.out);
        std::string text = traceText(format, path);
        // FST repeats no time, so no line of its text is missing.
        std::string wanted = format.isFST()
                                 ? expected
                                 : withoutLastLines(expected, end.missingLines);
        EXPECT_EQ(firstDifference(text, wanted), "");
        EXPECT_EQ(text.size(), wanted.size());
        if (!end.secondSuffix.empty()) {
          EXPECT_EQ(firstDifference(traceText(format, path + end.secondSuffix),
                                    expected),
                    "");
        }
        EXPECT_EQ(filesIn(dir.path).count(path + ".hier"), 0u);
      }
    }
  }
}

// On ext4 a VCD trace reserves its file's space ahead of its writes. Every
// end gives back what lies past the data, so the file takes no more blocks
// than its bytes: the deletion, the exit handler, a fatal error, a window
// that closed and a size limit that was reached while the instance lived on.
TEST(TraceEnds, NoSpaceReservedPastTheDataAtAnyEnd) {
  ScratchDirectory dir;
  struct statfs fileSystem;
  if (::statfs(dir.path.c_str(), &fileSystem) != 0 ||
      fileSystem.f_type != EXT4_SUPER_MAGIC)
    GTEST_SKIP() << "space is reserved only on ext4, which /tmp is not";
  struct ReservationCase {
    const char *end;
    const char *args;
  };
  const ReservationCase cases[] = {
      {"delete", ""},
      {"exit", ""},
      {"return", ""},
      {"fatal", ""},
      {"delete", ";traceStop=2000"},
      {"delete", ";traceLimit=4K"},
  };
  for (const ReservationCase &c : cases) {
    SCOPED_TRACE(std::string(c.end) + c.args);
    std::string path = dir.file(std::string(c.end) + ".vcd");
    ChildResult result =
        runTraceEndHost(c.end, "vcd;traceFile=" + path + c.args, 40, 500);
    EXPECT_EQ(result.out, std::string(c.end) == "fatal"
                              ? "printed before the failure\n"
                              : "");
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_GT(status.st_size, 1000);
    uint64_t blocks =
        (uint64_t(status.st_size) + status.st_blksize - 1) / status.st_blksize;
    EXPECT_LE(uint64_t(status.st_blocks) * 512, blocks * status.st_blksize);
    std::remove(path.c_str());
  }
}

// A trace restricted to a window or to some scopes ends at every end of a
// run as its clean run's does. A window that closed before the end leaves a
// fatal error nothing to lose, not even the final timestamp line; one the
// run never reached holds the header and the time at its end (FST: every
// signal unknown there, a time that a fatal error's drain does not know).
// A trace that keeps the last stretch of its run writes it whole at every
// end, a fatal error's included, and again after a flush; a fatal error
// that meets the deletion writing it waits for it.
TEST(TraceEnds, RestrictedTracesAtEveryEnd) {
  struct Restriction {
    const char *args;
    /// A fatal error loses no line of the clean run's file.
    bool completeAtFatalError;
    bool neverOpened;
  };
  const Restriction restrictions[] = {
      {"traceStart=1000", false, false},
      {"traceStart=1000;traceStop=3000", true, false},
      {"traceScopes=count,wide;traceDepth=1", false, false},
      {"traceStart=1s", false, true},
      {"traceKeep=1000", true, false},
      {"traceKeep=1000;traceScopes=count,wide", true, false}};
  const char *ends[] = {"flush-delete", "exit",  "static-delete",
                        "late-handler", "fatal", "fatal-deleting"};
  const RunSize run = {40, 500};
  for (TraceFormat format : traceFormats()) {
    for (const Restriction &restriction : restrictions) {
      ScratchDirectory dir;
      auto args = [&](const std::string &path) {
        return format.key + ";" + restriction.args + ";traceFile=" + path;
      };
      std::string reference = dir.file("clean" + format.suffix);
      ChildResult clean =
          runTraceEndHost("delete", args(reference), run.capacity, run.steps);
      ASSERT_EQ(clean.exitCode, 0) << clean.err;
      std::string expected = traceText(format, reference);
      ASSERT_NE(expected, "");
      for (std::string end : ends) {
        bool fatal = end == "fatal" || end == "fatal-deleting";
        bool printed = end == "fatal";
        if (printed && restriction.neverOpened && format.isFST())
          continue;
        SCOPED_TRACE(format.suffix + " " + restriction.args + " " + end);
        std::string path = dir.file(end + format.suffix);
        ChildResult result =
            runTraceEndHost(end, args(path), run.capacity, run.steps);
        if (fatal)
          EXPECT_EQ(result.signal, SIGABRT);
        else
          EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, fatal ? FatalMessage : "");
        EXPECT_EQ(result.out, printed ? "printed before the failure\n" : "");
        unsigned missing =
            printed && !restriction.completeAtFatalError && !format.isFST() ? 1
                                                                            : 0;
        EXPECT_EQ(firstDifference(traceText(format, path),
                                  withoutLastLines(expected, missing)),
                  "");
        if (end == "late-handler") {
          EXPECT_EQ(
              firstDifference(traceText(format, path + ".late"), expected), "");
        }
      }
    }
  }
}

// A worker that cannot write (a FIFO nobody reads) holds the fatal error
// up only for a bounded time: the process still aborts, with its message.
// The trace of an instance made after the stuck one is written out all the
// same, as at any other fatal error.
TEST(TraceEnds, FatalErrorDoesNotWaitForAStuckWorker) {
  const RunSize run = {40, 500};
  for (TraceFormat format : traceFormats()) {
    SCOPED_TRACE(format.suffix);
    ScratchDirectory dir;
    std::string fifo = dir.file("stuck.vcd");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string reference = dir.file("clean" + format.suffix);
    ASSERT_EQ(runTraceEndHost("delete", format.args(reference), run.capacity,
                              run.steps)
                  .exitCode,
              0);
    std::string expected = traceText(format, reference);
    ASSERT_NE(expected, "");
    std::string path = dir.file("beside" + format.suffix);
    ChildResult result = runInChild([&] {
      // A reader that never reads: the worker's first write of more than the
      // pipe holds blocks for good.
      if (::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) < 0)
        return 4;
      TraceModelDescription model("ends", traceEndsTaps(), 1 << 14);
      TracedModel traced(model, ("vcd;traceFile=" + fifo).c_str());
      traced.initialized();
      runTraceEndsSteps(traced, 0, 4000);
      if (traced.swaps == 0)
        return 5;
      TraceModelDescription besideModel("ends", traceEndsTaps(), run.capacity);
      TracedModel beside(besideModel, format.args(path).c_str());
      beside.initialized();
      runTraceEndsSteps(beside, 0, run.steps);
      if (beside.header->traceBufferSize != 0)
        beside.swap();
      TavRuntimeModelInfo plain = {TAV_RUNTIME_API_VERSION, 8, "plain",
                                   nullptr};
      quorv::tav::runtime::getTavRuntimeAPICallbacks()->swapTraceBuffer(
          tavRuntimeAllocateInstance(&plain, nullptr) + 1);
      return 3;
    });
    EXPECT_EQ(result.signal, SIGABRT) << result.exitCode;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, FatalMessage);
    std::string wanted =
        format.isFST() ? expected : withoutLastLines(expected, 1);
    EXPECT_EQ(firstDifference(traceText(format, path), wanted), "");
  }
}

// exit() from a signal handler that interrupts a hand-off, the usual "save
// the trace on Ctrl-C": a swap, a flush, or the host's switch turned off
// and on again. The worker is stuck on a FIFO whose reader reads only after
// the signal, so the hand-off waits for it: the lent buffer is in the queue
// or its records half moved. The exit handler lets the worker write what
// was handed over and ends the file with the time of the interrupted step.
TEST(TraceEnds, ExitFromASignalHandlerDuringAHandOff) {
  constexpr uint64_t Capacity = 1 << 12;
  ScratchDirectory dir;
  std::string reference = dir.file("clean.vcd");
  ASSERT_EQ(
      runTraceEndHost("delete", "vcd;traceFile=" + reference, Capacity, 20000)
          .exitCode,
      0);
  std::string clean = readWholeFile(reference);
  for (const char *handOff : {"swap", "flush", "switch"}) {
    SCOPED_TRACE(handOff);
    std::string fifo = dir.file(std::string(handOff) + ".vcd");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A process, not a thread: the host's child is forked from a process
    // without threads.
    std::string copy = dir.file(std::string(handOff) + ".read");
    pid_t reader = fork();
    if (reader == 0) {
      int fd = ::open(fifo.c_str(), O_RDONLY);
      int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || out < 0)
        _exit(1);
      // Long after the alarm: until then the worker cannot write.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      char chunk[65536];
      for (ssize_t got; (got = ::read(fd, chunk, sizeof(chunk))) > 0;)
        if (::write(out, chunk, size_t(got)) != got)
          _exit(1);
      _exit(0);
    }
    std::string kind = handOff;
    ChildResult result = runInChild([&] {
      struct sigaction action;
      std::memset(&action, 0, sizeof(action));
      action.sa_handler = [](int) { std::exit(0); };
      sigaction(SIGALRM, &action, nullptr);
      TraceModelDescription model("ends", traceEndsTaps(), Capacity);
      TracedModel traced(model, ("vcd;traceFile=" + fifo).c_str());
      traced.initialized();
      alarm(1);
      for (uint64_t step = 0; step < 20000; step += 10) {
        runTraceEndsSteps(traced, step, 10);
        if (kind == "flush")
          tavRuntimeFlushTrace(traced.header);
        if (kind == "switch") {
          // The records so far are handed over at the switch's turning off.
          tavRuntimeSetTraceEnabled(traced.header, 0);
          tavRuntimeSetTraceEnabled(traced.header, 1);
        }
      }
      return 3;
    });
    int readerStatus = 0;
    waitpid(reader, &readerStatus, 0);
    ASSERT_TRUE(WIFEXITED(readerStatus) && WEXITSTATUS(readerStatus) == 0);
    std::string text = readWholeFile(copy);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out + result.err, "");
    // The last line is the final time, no earlier than the body's last
    // timestamp.
    ASSERT_GT(text.size(), 2u);
    size_t lastLine = text.rfind('\n', text.size() - 2) + 1;
    std::string body = text.substr(0, lastLine);
    std::string finalLine = text.substr(lastLine);
    ASSERT_EQ(finalLine[0], '#') << finalLine;
    size_t lastStamp = body.rfind("\n#");
    ASSERT_NE(lastStamp, std::string::npos);
    EXPECT_GE(std::stoull(finalLine.substr(1)),
              std::stoull(body.substr(lastStamp + 2)));
    // The body is the clean trace's beginning, up to a whole line; the
    // switch's turning off and on shows in it too.
    if (kind != "switch") {
      EXPECT_EQ(clean.compare(0, body.size(), body), 0);
    } else {
      EXPECT_NE(body.find("$dumpoff"), std::string::npos);
      EXPECT_EQ(body.back(), '\n');
    }
    // More than the pipe held: the worker wrote after the signal. A flush
    // or a switch waits as soon as the pipe is full, with less queued.
    if (kind == "swap") {
      EXPECT_GT(body.size(), 65536u);
    }
  }
}

// A fatal error whose drain runs out of its bound while a recorded file is
// written again (every write of the process takes 0.3 s): the file the
// flush wrote stays whole, since each write of a regular file is a new file
// that replaces the old one only once it is complete.
TEST(TraceEnds, FatalErrorPastTheBoundKeepsTheFlushedFile) {
  for (const TraceFormat &format : traceFormats()) {
    SCOPED_TRACE(format.suffix);
    ScratchDirectory dir;
    std::string path = dir.file("kept" + format.suffix);
    ChildResult result = runTraceEndHost(
        "flush-fatal-stuck", format.key + ";traceKeep=1000;traceFile=" + path,
        40, 500);
    EXPECT_EQ(result.signal, SIGABRT) << result.exitCode;
    EXPECT_EQ(result.err, FatalMessage);
    EXPECT_EQ(result.out, "");
    std::string flushed = readWholeFile(path + ".flushed");
    EXPECT_NE(traceText(format, path + ".flushed").find("\n#4990\n"),
              std::string::npos);
    EXPECT_TRUE(readWholeFile(path) == flushed);
  }
}

// Memory that runs out on a recorder's worker, as its copies grow: the
// fatal error's drain writes that trace too, on the worker itself, its
// recording whole up to the latest step it holds.
TEST(TraceEnds, OutOfMemoryOnARecordersWorker) {
  if (QUORV_TAV_SANITIZED)
    GTEST_SKIP() << "the sanitizers need more address space than the limit";
  constexpr uint64_t Capacity = 40, Steps = 20000;
  const std::string args = "vcd;traceKeep=1s;traceKeepMemory=2G;traceFile=";
  ScratchDirectory dir;
  std::string reference = dir.file("clean.vcd");
  ASSERT_EQ(runTraceEndHost("delete", args + reference, Capacity, 50 * Steps)
                .exitCode,
            0);
  std::string clean = readWholeFile(reference);
  std::string path = dir.file("oom.vcd");
  ChildResult result =
      runTraceEndHost("worker-oom", args + path, Capacity, Steps);
  EXPECT_EQ(result.signal, SIGABRT) << result.exitCode;
  EXPECT_EQ(result.err, "[TavRuntime] Internal Error: Out of memory\n");
  EXPECT_EQ(result.out, "");
  // The body is the clean trace's beginning, up to a whole line; the last
  // line is the latest time recorded, that of the body's last timestamp.
  std::string text = readWholeFile(path);
  ASSERT_GT(text.size(), 2u);
  size_t lastLine = text.rfind('\n', text.size() - 2) + 1;
  std::string body = text.substr(0, lastLine);
  EXPECT_EQ(clean.compare(0, body.size(), body), 0);
  size_t lastStamp = body.rfind("\n#");
  ASSERT_NE(lastStamp, std::string::npos);
  EXPECT_EQ(
      text.substr(lastLine),
      body.substr(lastStamp + 1, body.find('\n', lastStamp + 1) - lastStamp));
  // Far more than the steps before the limit: the copies grew after it.
  EXPECT_GT(body.size(), clean.size() / 50);
}

#if QUORV_LIBFST_ENABLED
// A fork while another thread deletes an FST instance, the child ending with
// exit(): the writer's buffered output is the parent's, and stays out of
// the parent's file whatever the deletion was doing.
TEST(TraceEnds, ForkDuringAnFSTDeletionLeavesTheFileToTheParent) {
  const TraceFormat format = {"fst", ".fst"};
  const RunSize run = {uint64_t(1) << 20, 400000};
  ScratchDirectory dir;
  std::string reference = dir.file("clean.fst");
  ASSERT_EQ(
      runTraceEndHost("delete", format.args(reference), run.capacity, run.steps)
          .exitCode,
      0);
  std::string expected = traceText(format, reference);
  ASSERT_NE(expected, "");
  int forksDuringDeletion = 0;
  for (int pause : {1, 4, 16}) {
    SCOPED_TRACE("fork after " + std::to_string(pause) + " ms");
    std::string path = dir.file("forked" + std::to_string(pause) + ".fst");
    ChildResult result = runInChild([&] {
      TraceModelDescription model("ends", traceEndsTaps(), run.capacity);
      auto *traced = new TracedModel(model, format.args(path).c_str());
      traced->initialized();
      runTraceEndsSteps(*traced, 0, run.steps);
      std::atomic<bool> deleting{true};
      std::thread deleter([&] {
        delete traced;
        deleting = false;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      bool duringDeletion = deleting;
      pid_t child = fork();
      if (child == 0) {
        leakCheckOffGlobal = true;
        std::exit(0);
      }
      int status = 0;
      waitpid(child, &status, 0);
      deleter.join();
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 4;
      return duringDeletion ? 0 : 10;
    });
    if (result.exitCode == 10)
      continue;
    ++forksDuringDeletion;
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(firstDifference(traceText(format, path), expected), "");
  }
  EXPECT_GT(forksDuringDeletion, 0);
}
#endif

// The handler ran on the host's simulation thread in every run, never on
// a trace worker, and the host could end its run on the flag.
TEST(TraceEnds, InterruptReachesTheHostThread) {
  for (TraceFormat format : traceFormats()) {
    ScratchDirectory dir;
    for (int run = 0; run < 20; ++run) {
      SCOPED_TRACE(format.suffix + " run " + std::to_string(run));
      std::string path = dir.file("interrupted" + format.suffix);
      ChildResult result =
          runTraceEndHost("sigint", format.args(path), 64, 2000);
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.exitCode, 0) << result.out;
      EXPECT_EQ(result.err, "");
      EXPECT_NE(traceText(format, path), "");
    }
  }
}

} // namespace
