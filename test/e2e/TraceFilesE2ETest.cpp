//===- TraceFilesE2ETest.cpp - What a trace path names, who writes it -----===//
//
// The FST writer follows a symlink and refuses whatever is not a regular
// file it may write, leaving it as it was; one file is written by one
// instance at a time; and a write that fails is reported while the run goes
// on, without a signal to the host. Every run is a child of its own, so
// that IDs start at 0 and its messages can be compared whole.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "ScratchDirectory.h"
#include "Text.h"
#include "TraceEndsModel.h"
#include "TraceEndsSupport.h"

#include "gtest/gtest.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace quorv::test;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t Capacity = 40;
constexpr uint64_t Steps = 300;

/// A complete run of one instance with `args`, as the unprivileged user
/// nobody if `asNobody`; returns the child's exit code 0 if it swapped at
/// least once.
ChildResult tracedRun(const std::string &args, uint64_t steps = Steps,
                      bool asNobody = false) {
  return runInChild([&] {
    // Root may write a read-only file; nobody may not.
    if (asNobody && (::setgid(65534) != 0 || ::setuid(65534) != 0))
      return 4;
    // A leak checker must still be able to inspect the process.
    if (asNobody)
      ::prctl(PR_SET_DUMPABLE, 1);
    TraceModelDescription model("ends", traceEndsTaps(), Capacity);
    TracedModel traced(model, args.c_str());
    traced.initialized();
    runTraceEndsSteps(traced, 0, steps);
    traced.remove();
    return traced.swaps > 0 ? 0 : 3;
  });
}

std::string unableToOpen(const std::string &path) {
  return "[TavRuntime] WARNING: Unable to open FST trace file \"" + path +
         "\" for writing. No trace will be produced.\n";
}

/// What a test can see of a directory entry without opening it.
struct EntryState {
  bool exists = false;
  mode_t mode = 0;
  dev_t device = 0;
  std::string contents;
  bool operator==(const EntryState &other) const {
    return exists == other.exists && mode == other.mode &&
           device == other.device && contents == other.contents;
  }
};

EntryState entryState(const std::string &path) {
  EntryState state;
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0)
    return state;
  state.exists = true;
  state.mode = status.st_mode;
  state.device = status.st_rdev;
  if (S_ISREG(status.st_mode))
    state.contents = readWholeFile(path);
  return state;
}

struct PathCase {
  const char *name;
  /// Makes the entry at the path; false when it cannot be made here.
  std::function<bool(const std::string &)> make;
  /// Runs the child as an unprivileged user when the tests run as root.
  bool dropRoot;
};

// Nothing that is not a regular file the process may write is touched:
// each entry stays exactly as it was, and no side file is left beside it.
TEST(TraceFiles, FSTRefusesWhatIsNotAWritableRegularFile) {
  if (!QUORV_LIBFST_ENABLED)
    GTEST_SKIP() << "a build without FST output";
  const PathCase cases[] = {
      {"fifo",
       [](const std::string &path) {
         return ::mkfifo(path.c_str(), 0600) == 0;
       },
       false},
      {"directory",
       [](const std::string &path) { return ::mkdir(path.c_str(), 0700) == 0; },
       false},
      {"socket",
       [](const std::string &path) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof(address.sun_path), "%s",
                       path.c_str());
         bool made = ::bind(fd, reinterpret_cast<sockaddr *>(&address),
                            sizeof(address)) == 0;
         ::close(fd);
         return made;
       },
       false},
      {"read-only file",
       [](const std::string &path) {
         FILE *file = std::fopen(path.c_str(), "w");
         std::fputs("keep me\n", file);
         std::fclose(file);
         return ::chmod(path.c_str(), 0444) == 0;
       },
       true},
      // Only root may make one; a copy of /dev/null's numbers in the
      // scratch directory, never the real node.
      {"device node",
       [](const std::string &path) {
         return ::geteuid() == 0 &&
                ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
       },
       false},
  };
  for (const PathCase &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    std::string path = dir.file("t.fst");
    if (!c.make(path)) {
      // Only a device node may be missing, and only where root cannot run.
      EXPECT_TRUE(std::string(c.name) == "device node" && ::geteuid() != 0)
          << "could not be made";
      continue;
    }
    bool drop = c.dropRoot && ::geteuid() == 0;
    if (drop)
      ::chmod(dir.path.c_str(), 0755);
    EntryState before = entryState(path);
    ChildResult result = tracedRun("fst;traceFile=" + path, Steps, drop);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, unableToOpen(path));
    EXPECT_TRUE(entryState(path) == before);
    EXPECT_EQ(filesIn(dir.path), std::set<std::string>{path});
  }
}

// The link stays a link, and its target holds the trace of a plain run,
// whether it existed before or the trace created it.
TEST(TraceFiles, FSTFollowsASymlink) {
  if (!QUORV_LIBFST_ENABLED)
    GTEST_SKIP() << "a build without FST output";
  ScratchDirectory dir;
  std::string target = dir.file("target.fst"), link = dir.file("link.fst");
  std::string plain = dir.file("plain.fst");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  for (const std::string &path : {plain, link, link}) {
    ChildResult result = tracedRun("fst;traceFile=" + path);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out + result.err, "");
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), target);
  TraceFormat fst{"fst", ".fst"};
  std::string expected = traceText(fst, plain);
  ASSERT_NE(expected, "");
  EXPECT_EQ(firstDifference(traceText(fst, target), expected), "");
  EXPECT_EQ(filesIn(dir.path), (std::set<std::string>{target, link, plain}));
}

struct SecondPathCase {
  const char *name;
  /// The path the second instance is given, for the file `first` in `dir`,
  /// which is the working directory.
  std::function<std::string(const ScratchDirectory &, const std::string &)>
      secondPath;
};

// The second instance runs untraced beside the first, whose file equals
// that of a run alone.
TEST(TraceFiles, OneFileOneWriter) {
  const SecondPathCase cases[] = {
      {"same path", [](const ScratchDirectory &,
                       const std::string &first) { return first; }},
      {"through a symlink",
       [](const ScratchDirectory &dir, const std::string &first) {
         std::string link = dir.file("link");
         return ::symlink(first.c_str(), link.c_str()) == 0 ? link : "";
       }},
      {"relative path",
       [](const ScratchDirectory &, const std::string &first) {
         return "sub/../" + fs::path(first).filename().string();
       }},
  };
  for (TraceFormat format : traceFormats()) {
    for (const SecondPathCase &c : cases) {
      SCOPED_TRACE(format.suffix + " " + c.name);
      ScratchDirectory dir;
      ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
      std::string alone = dir.file("alone" + format.suffix);
      std::string first = dir.file("first" + format.suffix);
      std::string second = c.secondPath(dir, first);
      ASSERT_NE(second, "");
      ASSERT_EQ(tracedRun(format.args(alone)).exitCode, 0);
      ChildResult result = runInChild([&] {
        if (::chdir(dir.path.c_str()) != 0)
          return 4;
        TraceModelDescription model("ends", traceEndsTaps(), Capacity);
        TracedModel one(model, format.args(first).c_str());
        one.initialized();
        runTraceEndsSteps(one, 0, Steps / 2);
        TracedModel two(model, format.args(second).c_str());
        two.initialized();
        for (uint64_t step = Steps / 2; step < Steps; ++step) {
          runTraceEndsSteps(one, step, 1);
          runTraceEndsSteps(two, step, 1);
        }
        two.remove();
        one.remove();
        return 0;
      });
      EXPECT_EQ(result.exitCode, 0);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "[TavRuntime] WARNING: Trace file \"" + second +
                                "\" is already being written by instance ID "
                                "0. No trace will be produced.\n");
      std::string expected = traceText(format, alone);
      ASSERT_NE(expected, "");
      EXPECT_EQ(firstDifference(traceText(format, first), expected), "");
    }
  }
}

// A path that an instance could not open is not its file: a second
// instance given it is told the same reason, not that the first writes it.
TEST(TraceFiles, UnopenablePathIsClaimedByNoOne) {
  for (TraceFormat format : traceFormats()) {
    SCOPED_TRACE(format.suffix);
    ScratchDirectory dir;
    std::string path = dir.file("directory" + format.suffix);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ChildResult result = runInChild([&] {
      TraceModelDescription model("ends", traceEndsTaps(), Capacity);
      TracedModel one(model, format.args(path).c_str());
      one.initialized();
      TracedModel two(model, format.args(path).c_str());
      two.initialized();
      runTraceEndsSteps(one, 0, Steps);
      runTraceEndsSteps(two, 0, Steps);
      two.remove();
      one.remove();
      return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    std::string upper = format.isFST() ? "FST" : "VCD";
    std::string warning = "[TavRuntime] WARNING: Unable to open " + upper +
                          " trace file \"" + path +
                          "\" for writing. No trace will be produced.\n";
    EXPECT_EQ(result.err, warning + warning);
  }
}

// With the file size limited, the one error line comes while the model is
// still running: after the failing buffer the model hands over more buffers
// than the encoder owns, so the worker must have encoded the failing one
// before the child writes its own line. FST fails on its time-chain scratch
// file during the run.
TEST(TraceFiles, WriteFailureReportedWhileRunning) {
  for (TraceFormat format : traceFormats()) {
    SCOPED_TRACE(format.suffix);
    ScratchDirectory dir;
    std::string path = dir.file("limited" + format.suffix);
    ChildResult result = runInChild([&] {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{8192, 8192};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 4;
      TraceModelDescription model("ends", traceEndsTaps(), Capacity);
      TracedModel traced(model, format.args(path).c_str());
      traced.initialized();
      runTraceEndsSteps(traced, 0, 30000);
      std::fputs("still running\n", stderr);
      std::fflush(stderr);
      traced.remove();
      return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.out, "");
    std::string upper = format.isFST() ? "FST" : "VCD";
    std::string outcome =
        format.isFST() ? "the file is left empty" : "the trace is incomplete";
    EXPECT_EQ(result.err, "[TavRuntime] ERROR: Failed to write " + upper +
                              " trace file \"" + path + "\"; " + outcome +
                              ".\nstill running\n");
    EXPECT_LE(fs::file_size(path), format.isFST() ? 0u : 8192u);
  }
}

#if QUORV_LIBFST_ENABLED
// An FST file whose writes fail, wherever the failure falls (a scratch
// file, a block, the closing sections), holds no bytes a reader could
// trust: it is left empty, and the error line says so.
TEST(TraceFiles, FailedFSTWriteLeavesTheFileEmpty) {
  const TraceFormat format = {"fst", ".fst"};
  ScratchDirectory dir;
  std::string clean = dir.file("clean.fst");
  ASSERT_EQ(
      runTraceEndHost("delete", format.args(clean), 1 << 10, 200000).exitCode,
      0);
  uint64_t whole = fs::file_size(clean);
  ASSERT_GT(whole, 800u << 10);
  for (uint64_t limit : {2u << 10, 16u << 10, 100u << 10, 800u << 10}) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    std::string path = dir.file("cut" + std::to_string(limit) + ".fst");
    ChildResult result = runInChild([&] {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit size{rlim_t(limit), rlim_t(limit)};
      if (::setrlimit(RLIMIT_FSIZE, &size) != 0)
        return 4;
      TraceModelDescription model("ends", traceEndsTaps(), 1 << 10);
      TracedModel traced(model, format.args(path).c_str());
      traced.initialized();
      runTraceEndsSteps(traced, 0, 200000);
      traced.remove();
      return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "[TavRuntime] ERROR: Failed to write FST trace "
                          "file \"" +
                              path + "\"; the file is left empty.\n");
    EXPECT_EQ(fs::file_size(path), 0u);
  }
}
#endif

/// Steps of the runs into a FIFO: their traces fit into what it holds.
constexpr uint64_t LiveSteps = 20;

std::string writeFailed(const std::string &format, const std::string &path) {
  return "[TavRuntime] ERROR: Failed to write " + format + " trace file \"" +
         path + "\"; the trace is incomplete.\n";
}

// A disk that fills up under a size limit, with buffers smaller than a
// step: the bytes that never reached the file are not counted against the
// limit, the file is never cut back past its end (which would extend it
// with zeros), and the error line is the only one, no size limit warning
// after it. The disk is a small tmpfs of the test's own.
TEST(TraceFiles, FullDiskUnderASizeLimit) {
  ScratchDirectory dir;
  const std::string args = "vcd;traceLimit=8192;traceFile=";
  std::string reference = dir.file("clean.vcd");
  ASSERT_EQ(runTraceEndHost("delete", args + reference, 4, 2000).exitCode, 0);
  std::string clean = readWholeFile(reference);
  std::string disk = dir.file("disk");
  ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4k") != 0)
    GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  std::string path = disk + "/full.vcd";
  ChildResult result = runTraceEndHost("delete", args + path, 4, 2000);
  std::string text = readWholeFile(path);
  ::umount(disk.c_str());
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, writeFailed("VCD", path));
  EXPECT_LE(text.size(), 4096u);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(clean.compare(0, text.size(), text), 0);
}

/// Everything the FIFO at `fd` holds now; `fd` is non-blocking.
std::string drain(int fd) {
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof(chunk))) > 0;)
    text.append(chunk, size_t(got));
  return text;
}

/// Makes a FIFO at `fifo` and returns the file of a plain VCD run of the
/// steps that the runs into it take; "" if either cannot be made.
std::string fifoAndPlainRun(const ScratchDirectory &dir,
                            const std::string &fifo) {
  std::string reference = dir.file("reference.vcd");
  if (::mkfifo(fifo.c_str(), 0600) != 0 ||
      tracedRun("vcd;traceFile=" + reference, LiveSteps).exitCode != 0)
    return "";
  return readWholeFile(reference);
}

volatile sig_atomic_t brokenPipesGlobal = 0;

struct BrokenPipeCase {
  const char *name;
  /// The host's own setting of SIGPIPE, made before the trace starts.
  void (*setUp)();
  /// A SIGPIPE of the host's own is pending at the deletion and must stay.
  bool ownPending;
};

// A viewer reads the live VCD file through a FIFO and leaves after the last
// buffer: the final line, written at deletion on the host's thread, meets
// no reader. The host is neither killed nor signalled, its signal mask is
// as it was, and only a SIGPIPE of its own stays pending.
TEST(TraceFiles, FIFOReaderGoneBeforeTheFinalLine) {
  const BrokenPipeCase cases[] = {
      {"default disposition", [] {}, false},
      {"a handler",
       [] { std::signal(SIGPIPE, [](int) { brokenPipesGlobal = 1; }); }, false},
      {"blocked, one of its own pending",
       [] {
         sigset_t brokenPipe;
         sigemptyset(&brokenPipe);
         sigaddset(&brokenPipe, SIGPIPE);
         pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
         std::raise(SIGPIPE);
       },
       true},
  };
  for (const BrokenPipeCase &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    std::string fifo = dir.file("live.vcd");
    std::string expected = fifoAndPlainRun(dir, fifo);
    ASSERT_NE(expected, "");
    ChildResult result = runInChild([&] {
      c.setUp();
      sigset_t maskBefore, maskAfter, pending;
      pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);
      int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      if (reader < 0)
        return 4;
      TraceModelDescription model("ends", traceEndsTaps(), Capacity);
      TracedModel traced(model, ("vcd;traceFile=" + fifo).c_str());
      traced.initialized();
      runTraceEndsSteps(traced, 0, LiveSteps);
      tavRuntimeFlushTrace(traced.header);
      std::ofstream(dir.file("received"), std::ios::binary) << drain(reader);
      ::close(reader);
      traced.remove();
      pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
      for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&maskBefore, signal) != sigismember(&maskAfter, signal))
          return 5;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) != int(c.ownPending))
        return 6;
      return brokenPipesGlobal ? 7 : 0;
    });
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, writeFailed("VCD", fifo));
    EXPECT_EQ(readWholeFile(dir.file("received")),
              withoutLastLines(expected, 1));
  }
}

// A trace that keeps the last stretch of its run cannot write a FIFO twice:
// a flush writes nothing into it, and the deletion writes the file once,
// whole, as it writes a regular file. A write that fails at a flush shows
// in the status at once, with the one error line and no line that says the
// stretch was written, and the run goes on; the file keeps what it held.
TEST(TraceFiles, RecordedFileIntoAFIFOAndAFailedWrite) {
  ScratchDirectory dir;
  std::string fifo = dir.file("live.vcd");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string regular = dir.file("regular.vcd");
  ASSERT_EQ(
      tracedRun("vcd;traceKeep=100;traceFile=" + regular, LiveSteps).exitCode,
      0);
  std::string expected = readWholeFile(regular);
  std::string header =
      expected.substr(0, expected.find("$enddefinitions $end\n") + 21);
  ChildResult result = runInChild([&] {
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (reader < 0)
      return 4;
    TraceModelDescription model("ends", traceEndsTaps(), Capacity);
    TracedModel traced(model, ("vcd;traceKeep=100;traceFile=" + fifo).c_str());
    traced.initialized();
    runTraceEndsSteps(traced, 0, LiveSteps);
    tavRuntimeFlushTrace(traced.header);
    std::string flushed = drain(reader);
    traced.remove();
    std::ofstream(dir.file("received"), std::ios::binary) << flushed << "--\n"
                                                          << drain(reader);
    ::close(reader);
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(readWholeFile(dir.file("received")),
            header + "--\n" + expected.substr(header.size()));

  std::string limited = dir.file("limited.vcd");
  result = runInChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{rlim_t(header.size()) + 64, rlim_t(header.size()) + 64};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
      return 4;
    TraceModelDescription model("ends", traceEndsTaps(), Capacity);
    TracedModel traced(
        model, ("vcd;debug;traceKeep=100;traceFile=" + limited).c_str());
    traced.initialized();
    runTraceEndsSteps(traced, 0, LiveSteps);
    TavTraceStatus status;
    tavRuntimeGetTraceStatus(traced.header, &status);
    if (status.state != TavTraceWriting)
      return 5;
    tavRuntimeFlushTrace(traced.header);
    tavRuntimeGetTraceStatus(traced.header, &status);
    if (status.state != TavTraceWriteFailed ||
        std::string(status.reason) != "File too large")
      return 6;
    runTraceEndsSteps(traced, LiveSteps, LiveSteps);
    traced.remove();
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, writeFailed("VCD", limited));
  // Neither write reached the file: none says it wrote the stretch.
  EXPECT_EQ(result.out.find("[TavRuntime] Wrote the last "), std::string::npos)
      << result.out;
  // The write went to a new file, dropped when it failed: the file keeps
  // what the write before left, whole, here the header alone.
  EXPECT_EQ(readWholeFile(limited), header);
}

// One writer per regular file only: two live instances may both write into
// one FIFO, whose reader gets both headers, then the rest of each trace.
TEST(TraceFiles, VCDFIFOIsNotClaimed) {
  ScratchDirectory dir;
  std::string fifo = dir.file("shared.vcd");
  std::string expected = fifoAndPlainRun(dir, fifo);
  ASSERT_NE(expected, "");
  ChildResult result = runInChild([&] {
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (reader < 0)
      return 4;
    TraceModelDescription model("ends", traceEndsTaps(), Capacity);
    std::string args = "vcd;traceFile=" + fifo;
    TracedModel one(model, args.c_str()), two(model, args.c_str());
    one.initialized();
    two.initialized();
    std::string headers = drain(reader);
    runTraceEndsSteps(one, 0, LiveSteps);
    one.remove();
    std::string first = drain(reader);
    runTraceEndsSteps(two, 0, LiveSteps);
    two.remove();
    std::ofstream(dir.file("received"), std::ios::binary) << headers << "--\n"
                                                          << first << "--\n"
                                                          << drain(reader);
    ::close(reader);
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out + result.err, "");
  // The header ends with the initial values, before the first buffer's
  // timestamp line.
  size_t changes = expected.find("\n#0\n", expected.find("$enddefinitions"));
  changes = expected.find("\n#0\n", changes + 1);
  ASSERT_NE(changes, std::string::npos);
  std::string header = expected.substr(0, changes + 1);
  std::string rest = expected.substr(changes + 1);
  EXPECT_EQ(readWholeFile(dir.file("received")),
            header + header + "--\n" + rest + "--\n" + rest);
}

// A VCD trace into a character device writes to it and leaves the node as
// it was: a device is neither claimed nor cut. Only root may make one; a
// copy of /dev/null's numbers in the scratch directory, never the real node.
TEST(TraceFiles, VCDDeviceNodeLeftAsItWas) {
  ScratchDirectory dir;
  std::string path = dir.file("device.vcd");
  if (::geteuid() != 0 ||
      ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "only root can make a device node";
  EntryState before = entryState(path);
  ChildResult result = tracedRun("vcd;traceFile=" + path);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_TRUE(entryState(path) == before);
  EXPECT_EQ(filesIn(dir.path), std::set<std::string>{path});
}

struct ExistingFileCase {
  const char *name;
  TraceFormat format;
  /// Makes what keeps the trace at `path` in `dir` from being made, if
  /// anything; false when it cannot be made here.
  std::function<bool(const ScratchDirectory &, const std::string &)> make;
  /// Runs the child as an unprivileged user when the tests run as root.
  bool dropRoot;
  bool traced;
  /// The existing file's length, in eighths of the trace's.
  unsigned eighths = 32;
};

// An existing file is replaced by the trace only once everything that can
// fail has succeeded: where the FST writer's side file cannot be made (its
// name taken by a directory, or a directory the process may not write), the
// file and the directory stay exactly as they were. Where the trace is
// made, the file holds it alone, nothing of the file before it, whether
// that was longer or shorter.
TEST(TraceFiles, ExistingFileReplacedOnlyByATrace) {
  TraceFormat vcd{"vcd", ".vcd"}, fst{"fst", ".fst"};
  auto nothing = [](const ScratchDirectory &, const std::string &) {
    return true;
  };
  const ExistingFileCase cases[] = {
      {"VCD over a longer file", vcd, nothing, false, true},
      {"FST over a longer file", fst, nothing, false, true},
      {"VCD over a shorter file", vcd, nothing, false, true, 4},
      {"FST over a shorter file", fst, nothing, false, true, 4},
      {"FST side file name taken", fst,
       [](const ScratchDirectory &, const std::string &path) {
         return ::mkdir((path + ".hier").c_str(), 0700) == 0;
       },
       false, false},
      {"FST in a read-only directory", fst,
       [](const ScratchDirectory &dir, const std::string &path) {
         return ::chmod(path.c_str(), 0666) == 0 &&
                ::chmod(dir.path.c_str(), 0555) == 0;
       },
       true, false},
  };
  for (const ExistingFileCase &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.format.isFST() && !QUORV_LIBFST_ENABLED)
      continue;
    ScratchDirectory dir, plainDir;
    std::string path = dir.file("existing" + c.format.suffix);
    std::string plain = plainDir.file("plain" + c.format.suffix);
    ASSERT_EQ(tracedRun(c.format.args(plain)).exitCode, 0);
    std::ofstream(path, std::ios::binary)
        << std::string(c.eighths * fs::file_size(plain) / 8, 'x');
    ASSERT_TRUE(c.make(dir, path));
    bool drop = c.dropRoot && ::geteuid() == 0;
    EntryState before = entryState(path);
    std::set<std::string> entries = filesIn(dir.path);
    ChildResult result = tracedRun(c.format.args(path), Steps, drop);
    ::chmod(dir.path.c_str(), 0700);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(filesIn(dir.path), entries);
    if (!c.traced) {
      EXPECT_EQ(result.err, unableToOpen(path));
      EXPECT_TRUE(entryState(path) == before);
      continue;
    }
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(fs::file_size(path), fs::file_size(plain));
    std::string expected = traceText(c.format, plain);
    ASSERT_NE(expected, "");
    EXPECT_EQ(firstDifference(traceText(c.format, path), expected), "");
  }
}

/// The targets of the process's descriptors that lie in `directory` itself
/// (with `below`, also in the directories below it).
std::vector<std::string> descriptorsIn(const std::string &directory,
                                       bool below = false) {
  std::vector<std::string> targets;
  std::string prefix = directory + "/";
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.rfind(prefix, 0) == 0 &&
        (below || target.find('/', prefix.size()) == std::string::npos))
      targets.push_back(target);
  }
  return targets;
}

// A program that the host starts while it traces inherits none of the
// trace's descriptors: not the trace file's, nor those of the FST writer's
// side file and its scratch files.
TEST(TraceFiles, NoDescriptorIsInheritedByAProgramOfTheHost) {
  for (const TraceFormat &format : traceFormats()) {
    SCOPED_TRACE(format.suffix);
    ScratchDirectory dir, listingDir;
    std::string path = dir.file("run" + format.suffix);
    std::string listing = listingDir.file("descriptors");
    ChildResult result = runInChild([&] {
      ::setenv("TMPDIR", dir.path.c_str(), 1);
      TraceModelDescription model("ends", traceEndsTaps(), Capacity);
      TracedModel traced(model, format.args(path).c_str());
      traced.initialized();
      runTraceEndsSteps(traced, 0, Steps);
      // What the shell was started with, as it sees it.
      std::string command =
          "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done > " +
          shellQuoted(listing) + "; exit 0";
      int status = std::system(command.c_str());
      size_t open = descriptorsIn(dir.path, true).size();
      traced.remove();
      return status != 0 ? 3 : open == 0 ? 4 : 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out + result.err, "");
    // Scratch files have no name, wherever they are.
    std::string inherited = readWholeFile(listing);
    EXPECT_NE(inherited, "");
    EXPECT_EQ(inherited.find(dir.path), std::string::npos) << inherited;
    EXPECT_EQ(inherited.find("(deleted)"), std::string::npos) << inherited;
  }
}

// The FST writer's scratch files are made in $TMPDIR, else in /tmp, without
// a name: while the run goes on the directory holds none of them, and the
// files are the writer's open descriptors there. Where $TMPDIR names no
// directory, the trace is not made, with that reason.
TEST(TraceFiles, FSTScratchFilesInTheTemporaryDirectory) {
  if (!QUORV_LIBFST_ENABLED)
    GTEST_SKIP() << "a build without FST output";
  const TraceFormat fst{"fst", ".fst"};
  struct Case {
    const char *name;
    /// $TMPDIR, "@" standing for the scratch directory; null: unset.
    const char *temporary;
    /// Where the scratch files are; "" when the trace is not made.
    const char *expected;
    const char *reason;
  };
  const Case cases[] = {
      {"TMPDIR", "@", "@", nullptr},
      {"TMPDIR with a slash at its end", "@/", "@", nullptr},
      {"no TMPDIR", nullptr, "/tmp", nullptr},
      {"empty TMPDIR", "", "/tmp", nullptr},
      {"TMPDIR naming nothing", "@/missing", "", "No such file or directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory traceDir, temporaryDir;
    std::string path = traceDir.file("run.fst");
    std::string expected = withDirectory(c.expected, temporaryDir.path);
    ChildResult result = runInChild([&] {
      if (c.temporary)
        ::setenv("TMPDIR",
                 withDirectory(c.temporary, temporaryDir.path).c_str(), 1);
      else
        ::unsetenv("TMPDIR");
      TraceModelDescription model("ends", traceEndsTaps(), Capacity);
      TracedModel traced(model, fst.args(path).c_str());
      traced.initialized();
      runTraceEndsSteps(traced, 0, Steps);
      TavTraceStatus status;
      tavRuntimeGetTraceStatus(traced.header, &status);
      if (status.reason)
        std::printf("%s\n", status.reason);
      // The writer's scratch files, each an unnamed file in the directory.
      unsigned scratch = 0;
      if (*c.expected)
        for (const std::string &target : descriptorsIn(expected))
          scratch += target.size() > 10 &&
                     target.compare(target.size() - 10, 10, " (deleted)") == 0;
      bool empty = fs::is_empty(temporaryDir.path);
      runTraceEndsSteps(traced, Steps, 10);
      traced.remove();
      return !empty ? 3 : *c.expected && scratch != 4 ? 4 : 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    if (c.reason) {
      EXPECT_EQ(result.out, std::string(c.reason) + "\n");
      EXPECT_EQ(result.err, unableToOpen(path));
      EXPECT_FALSE(fs::exists(path));
      continue;
    }
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_NE(traceText(fst, path), "");
  }
}

// With too few descriptors left, a trace that needs one more than there are
// is not made, and the host is told the reason of the open that failed, not
// of what the writer did after it. The FST writer takes a duplicate of the
// trace file's descriptor, its side file and four scratch files.
TEST(TraceFiles, ReasonUnderADescriptorLimit) {
  if (QUORV_TAV_SANITIZED)
    GTEST_SKIP() << "a sanitizer's own checks need descriptors too";
  struct Case {
    const char *format;
    /// Descriptors left for the trace.
    int left;
    bool traced;
  };
  const Case cases[] = {
      {"vcd", 0, false}, {"vcd", 1, true},  {"fst", 1, false},
      {"fst", 2, false}, {"fst", 3, false}, {"fst", 5, false},
      {"fst", 6, false}, {"fst", 7, true},
  };
  for (const Case &c : cases) {
    TraceFormat format{c.format, std::string(".") + c.format};
    if (format.isFST() && !QUORV_LIBFST_ENABLED)
      continue;
    SCOPED_TRACE(std::string(c.format) + ", " + std::to_string(c.left) +
                 " descriptor(s) left");
    ScratchDirectory dir;
    std::string path = dir.file("limited" + format.suffix);
    ChildResult result = runInChild([&] {
      // A limit below which exactly `left` descriptors are free.
      int below = 0;
      for (int free = 0; free < c.left; ++below)
        free += ::fcntl(below, F_GETFD) < 0;
      rlimit limit{rlim_t(below), rlim_t(below)};
      TraceModelDescription model("ends", traceEndsTaps(), Capacity);
      TracedModel traced(model, format.args(path).c_str());
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 3;
      traced.initialized();
      runTraceEndsSteps(traced, 0, Steps);
      TavTraceStatus status;
      tavRuntimeGetTraceStatus(traced.header, &status);
      std::printf("%s\n", status.reason ? status.reason : "traced");
      traced.remove();
      return 0;
    });
    EXPECT_EQ(result.exitCode, 0);
    if (c.traced) {
      EXPECT_EQ(result.out + result.err, "traced\n");
      continue;
    }
    EXPECT_EQ(result.out, "Too many open files\n");
    std::string upper = format.isFST() ? "FST" : "VCD";
    EXPECT_EQ(result.err, "[TavRuntime] WARNING: Unable to open " + upper +
                              " trace file \"" + path +
                              "\" for writing. No trace will be produced.\n");
  }
}

} // namespace
