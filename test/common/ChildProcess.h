//===- ChildProcess.h - Run a test scenario in a fresh process -*- C++ -*-===//
//
// Instance IDs are process-wide and the runtime's messages go to the real
// standard streams, so tests that check exact messages run their scenario in
// a forked child whose stdout and stderr are captured whole.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_CHILDPROCESS_H
#define QUORV_TAV_TEST_CHILDPROCESS_H

#include "Text.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>

namespace quorv::test {

struct ChildResult {
  /// Exit code, or -1 when the child did not exit normally.
  int exitCode = -1;
  /// Terminating signal, or 0.
  int signal = 0;
  std::string out;
  std::string err;
};

/// Runs `body` in a forked child with stdout and stderr redirected to files
/// and returns how it ended and what it printed. The child exits with the
/// value `body` returns, or with 0 when `body` returns nothing. Assertions
/// made inside the child are lost with it: the child reports through its
/// exit code, its output and the files it leaves behind.
template <typename Body> ChildResult runInChild(Body &&body) {
  char outPath[] = "/tmp/tav-child-out-XXXXXX";
  char errPath[] = "/tmp/tav-child-err-XXXXXX";
  int outFd = mkstemp(outPath);
  int errFd = mkstemp(errPath);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    int code = 0;
    if constexpr (std::is_void_v<decltype(body())>)
      body();
    else
      code = body();
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(code);
  }
  ChildResult result;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    result.signal = WTERMSIG(status);
  close(outFd);
  close(errFd);
  result.out = readWholeFile(outPath);
  result.err = readWholeFile(errPath);
  unlink(outPath);
  unlink(errPath);
  return result;
}

/// The threads of the calling process.
inline size_t threadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto &entry :
       std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

/// Makes standard output a pipe that is full and that nobody reads, as for
/// a host whose reader hangs: a write to it blocks. Returns the read end, or
/// -1 when the pipe cannot be made.
inline int stdoutToAFullPipe() {
  int ends[2];
  if (pipe2(ends, O_NONBLOCK) != 0)
    return -1;
  static const char filler[4096] = {};
  while (write(ends[1], filler, sizeof(filler)) > 0) {
  }
  // Blocking again, as a host leaves its standard output.
  if (fcntl(ends[1], F_SETFL, 0) != 0 || dup2(ends[1], STDOUT_FILENO) < 0)
    return -1;
  close(ends[1]);
  return ends[0];
}

} // namespace quorv::test

#endif
