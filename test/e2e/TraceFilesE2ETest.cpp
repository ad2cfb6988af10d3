//===- TraceFilesE2ETest.cpp - What a trace path names, who writes it -----===//
//
// The FST writer follows a symlink and refuses whatever is not a regular
// file it may write, leaving it as it was; one file is written by one
// instance at a time; and a write that fails is reported while the run goes
// on. Every run is a child of its own, so that IDs start at 0 and its
// messages can be compared whole.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "ScratchDirectory.h"
#include "Text.h"
#include "TraceEndsModel.h"
#include "TraceEndsSupport.h"

#include "gtest/gtest.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using namespace quorv::test;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t Capacity = 40;
constexpr uint64_t Steps = 300;

/// A complete run of one instance with `args`; returns the child's exit
/// code 0 if it swapped at least once.
ChildResult tracedRun(const std::string &args, uint64_t steps = Steps) {
  return runInChild([&] {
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
    ChildResult result = runInChild([&] {
      // Root may write a read-only file; nobody may not.
      if (drop && (::setgid(65534) != 0 || ::setuid(65534) != 0))
        return 4;
      // A leak checker must still be able to inspect the process.
      if (drop)
        ::prctl(PR_SET_DUMPABLE, 1);
      TraceModelDescription model("ends", traceEndsTaps(), Capacity);
      TracedModel traced(model, ("fst;traceFile=" + path).c_str());
      traced.initialized();
      runTraceEndsSteps(traced, 0, Steps);
      traced.remove();
      return 0;
    });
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
    EXPECT_EQ(result.err, "[TavRuntime] ERROR: Failed to write " + upper +
                              " trace file \"" + path +
                              "\"; the trace is incomplete.\nstill running\n");
    EXPECT_LE(fs::file_size(path), 8192u);
  }
}

} // namespace
