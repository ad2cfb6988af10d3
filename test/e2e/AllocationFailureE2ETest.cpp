//===- AllocationFailureE2ETest.cpp - Memory that runs out, anywhere ------===//
//
// A traced run of each format (tav-allocation-failure-host) with each of its
// allocations failing in turn: the Nth alone, and the Nth with every one
// after it. Whichever thread or library meets the failure, the run ends in
// one of three ways: the runtime's fatal error of memory that ran out,
// after nothing but warnings; a warning, with the run going on to its end;
// or no message at all and the trace file of the run without failures.
// Never a crash, std::terminate, a hang or another library's message.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "ScratchDirectory.h"
#include "TraceEndsSupport.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace quorv::test;

namespace {

/// One run of the host, and how it ended.
struct HostRun {
  HostRun(std::string path, uint64_t n) : path(std::move(path)), n(n) {}
  std::string path;
  uint64_t n;
  pid_t pid = -1;
  ChildResult result;
};

/// Runs the host for every run at once, a few at a time: a run whose
/// failure strikes while the runtime drains its traces waits out the
/// drain's bound.
void runHosts(const std::string &format, const std::string &mode,
              const std::string &directory, std::vector<HostRun> &runs) {
  const size_t atOnce = std::max(2u, std::thread::hardware_concurrency() / 2);
  size_t started = 0, finished = 0;
  auto outputOf = [&](const HostRun &run, const char *stream) {
    return directory + "/" + std::to_string(run.n) + "." + stream;
  };
  while (finished < runs.size()) {
    while (started < runs.size() && started - finished < atOnce) {
      HostRun &run = runs[started++];
      std::string out = outputOf(run, "out"), err = outputOf(run, "err");
      std::string count = std::to_string(run.n);
      std::fflush(nullptr);
      run.pid = fork();
      if (run.pid == 0) {
        int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        const char *argv[] = {QUORV_TAV_ALLOCATION_FAILURE_HOST,
                              format.c_str(),
                              run.path.c_str(),
                              mode.c_str(),
                              count.c_str(),
                              nullptr};
        execv(argv[0], const_cast<char **>(argv));
        _exit(127);
      }
    }
    int status = 0;
    pid_t pid = wait(&status);
    for (HostRun &run : runs) {
      if (run.pid != pid)
        continue;
      if (WIFEXITED(status))
        run.result.exitCode = WEXITSTATUS(status);
      if (WIFSIGNALED(status))
        run.result.signal = WTERMSIG(status);
      run.result.out = readWholeFile(outputOf(run, "out"));
      run.result.err = readWholeFile(outputOf(run, "err"));
      run.pid = -1;
      ++finished;
    }
  }
}

std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

bool isWarning(const std::string &line) {
  return line.rfind("[TavRuntime] WARNING: ", 0) == 0;
}

/// The fatal error of an allocation that failed: the run's blocks are all
/// small, so a failure blames no model.
bool isAllocationFatalError(const std::string &line) {
  return line == "[TavRuntime] Internal Error: Out of memory";
}

/// Warnings only, then the fatal error, and nothing after it.
bool endsInFatalError(const ChildResult &result) {
  std::vector<std::string> lines = linesOf(result.err);
  if (result.signal != SIGABRT || lines.empty() ||
      !isAllocationFatalError(lines.back()) || result.err.back() != '\n')
    return false;
  lines.pop_back();
  for (const std::string &line : lines)
    if (!isWarning(line))
      return false;
  return true;
}

bool endsAfterWarnings(const ChildResult &result) {
  std::vector<std::string> lines = linesOf(result.err);
  if (result.exitCode != 0 || lines.empty())
    return false;
  for (const std::string &line : lines)
    if (!isWarning(line))
      return false;
  return true;
}

struct WalkCase {
  TraceFormat format;
  /// "at": only the Nth allocation fails; "from": it and all after it.
  std::string mode;
};

void PrintTo(const WalkCase &walk, std::ostream *out) {
  *out << walk.format.key << ", " << walk.mode;
}

class AllocationFailureWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(AllocationFailureWalk, EveryAllocationFailingInTurn) {
  if (QUORV_TAV_SANITIZED)
    GTEST_SKIP() << "the sanitizers bring allocation functions of their own";
  const WalkCase &walk = GetParam();
  ScratchDirectory dir;
  std::vector<HostRun> cleanRun;
  cleanRun.emplace_back(dir.file("clean" + walk.format.suffix), 0);
  runHosts(walk.format.key, "count", dir.path, cleanRun);
  const ChildResult &clean = cleanRun[0].result;
  ASSERT_EQ(clean.exitCode, 0) << clean.err;
  ASSERT_EQ(clean.err, "");
  const std::string printed = "step 150\nstep 300\n";
  ASSERT_EQ(clean.out.rfind(printed, 0), 0u) << clean.out;
  uint64_t allocations = std::stoull(clean.out.substr(printed.size()));
  std::string cleanText = traceText(walk.format, cleanRun[0].path);
  ASSERT_NE(cleanText, "");
  std::vector<HostRun> runs;
  for (uint64_t n = 1; n <= allocations; ++n)
    runs.emplace_back(dir.file(std::to_string(n) + walk.format.suffix), n);
  runHosts(walk.format.key, walk.mode, dir.path, runs);
  unsigned fatal = 0, complete = 0;
  for (const HostRun &run : runs) {
    SCOPED_TRACE(walk.mode + " " + std::to_string(run.n) + " of " +
                 std::to_string(allocations));
    const ChildResult &result = run.result;
    if (endsInFatalError(result)) {
      ++fatal;
      continue;
    }
    if (endsAfterWarnings(result))
      continue;
    EXPECT_EQ(result.exitCode, 0) << "signal " << result.signal;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, printed);
    std::string text = traceText(walk.format, run.path);
    EXPECT_EQ(firstDifference(text, cleanText), "");
    complete += text == cleanText;
  }
  EXPECT_GT(fatal, 0u);
  // The FST writer library does without what zlib cannot allocate: the
  // run is complete, with its data stored as it is.
  if (walk.format.isFST() && walk.mode == "at") {
    EXPECT_GT(complete, 0u);
  }
}

std::vector<WalkCase> walkCases() {
  std::vector<WalkCase> cases;
  std::vector<TraceFormat> formats = traceFormats();
  formats.push_back({"saif", ".saif"});
  for (const TraceFormat &format : formats)
    for (const char *mode : {"at", "from"})
      cases.push_back({format, mode});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(TracedRuns, AllocationFailureWalk,
                         testing::ValuesIn(walkCases()),
                         [](const testing::TestParamInfo<WalkCase> &info) {
                           return info.param.format.key + "_" + info.param.mode;
                         });

} // namespace
