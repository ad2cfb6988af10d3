//===- ExampleHostE2ETest.cpp - The example host as its users run it ------===//
//
// One row per command line: the exit status and both output streams,
// exactly. Each run has a scratch directory of its own as its working
// directory, so the default trace file is always counter_0.vcd there.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "ScratchDirectory.h"
#include "Text.h"

#include "gtest/gtest.h"

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace quorv::test;
namespace fs = std::filesystem;

namespace {

#ifdef QUORV_LIBFST_ENABLED
// A constant rather than a macro at the point of use, so hostCases picks its FST row with an
// ordinary if and both rows are compiled in every build.
constexpr bool fstBuilt = true;
#else
constexpr bool fstBuilt = false;
#endif

// Rows are initialized by position, so a new field belongs at the end with a default, as
// fileSizeLimit has; otherwise the existing rows shift. The test replaces "@" in args, out and err
// alike, but traceFile is compared as a bare file name.
struct HostCase {
  const char *name;
  /// Arguments after the program name; "@" stands for the scratch
  /// directory.
  std::vector<std::string> args;
  // In the rows, 0 is a run that did what was asked, 1 a requested trace that is absent or
  // incomplete, and 2 a command line that was refused before any cycle ran.
  int exitCode;
  std::string out;
  std::string err;
  /// The trace file the run must leave, relative to the scratch directory;
  /// "" for none.
  std::string traceFile;
  /// A file-size limit for the run, in bytes, with SIGXFSZ ignored; 0 for
  /// none.
  rlim_t fileSizeLimit = 0;
};

// Each cycle takes 2 fs, so 10 cycles end at 20 fs, just as the write failure row's 3000 end at
// 6000.
const std::string ran10 =
    "Simulated 10 cycles of model \"counter\" up to 20 fs.\n";

std::string badCycles(const std::string &value) {
  return "tav-example-host: --cycles takes a whole number from 0 to "
         "1000000000, not \"" +
         value + "\"\nTry 'tav-example-host --help'.\n";
}

std::vector<HostCase> hostCases() {
  const std::string fstNotBuilt =
      "[TavRuntime] ERROR: FST tracing was requested but QUORV was not built "
      "with FST support (QUORV_LIBFST_ENABLED=OFF).\n";
  // Kept in one place because the text is expected twice in the same run: after the runtime's
  // error prefix and again after the host's own, where a full stop follows it.
  const std::string invalidLimit =
      "Invalid value \"10MB\" for key \"traceLimit\" (a size such as 64M: "
      "digits and an optional suffix K, M or G, at most 18446744073709551615 "
      "bytes): instance 0 of model \"counter\" is not traced";
  // In the failing trace rows the simulation line is still expected on standard output: a trace
  // that cannot be opened or finished changes the exit status, not the run. The write failure row
  // also expects its file to remain, cut off by the 8192-byte limit.
  std::vector<HostCase> cases = {
      {"default vcd",
       {"--cycles", "10"},
       0,
       ran10 + "VCD trace: @/counter_0.vcd\n",
       "",
       "counter_0.vcd"},
      {"no cycles",
       {"--cycles", "0"},
       0,
       "Simulated 0 cycles of model \"counter\" up to 0 fs.\n"
       "VCD trace: @/counter_0.vcd\n",
       "",
       "counter_0.vcd"},
      {"nothing requested",
       {"--cycles", "10", "--args", ""},
       0,
       ran10 + "No trace requested: add \"vcd\" or \"fst\" to --args for a "
               "trace file.\n",
       "",
       ""},
      {"switching activity",
       {"--cycles", "10", "--args", "saif"},
       0,
       ran10 + "SAIF trace: @/counter_0.saif\n",
       "",
       "counter_0.saif"},
      {"quoted path",
       {"--cycles", "10", "--args", "vcd;traceFile=\"@/q.vcd\""},
       0,
       ran10 + "VCD trace: @/q.vcd\n",
       "",
       "q.vcd"},
      {"missing directory",
       {"--cycles", "10", "--args", "vcd;traceFile=@/none/x.vcd"},
       1,
       ran10,
       "[TavRuntime] WARNING: Unable to open VCD trace file \"@/none/x.vcd\" "
       "for writing. No trace will be produced.\n"
       "tav-example-host: no VCD trace: could not open \"@/none/x.vcd\": No "
       "such file or directory.\n",
       ""},
      {"empty path",
       {"--cycles", "10", "--args", "vcd;traceFile="},
       1,
       ran10,
       "[TavRuntime] WARNING: Unable to open VCD trace file \"\" for writing. "
       "No trace will be produced.\n"
       "tav-example-host: no VCD trace: could not open \"\": No such file or "
       "directory.\n",
       ""},
      {"path of a directory",
       {"--cycles", "10", "--args", "vcd;traceFile=@"},
       1,
       ran10,
       "[TavRuntime] WARNING: Unable to open VCD trace file \"@\" for writing. "
       "No trace will be produced.\n"
       "tav-example-host: no VCD trace: could not open \"@\": Is a "
       "directory.\n",
       ""},
      {"invalid restriction",
       {"--cycles", "10", "--args", "vcd;traceLimit=10MB"},
       1,
       ran10,
       "[TavRuntime] ERROR: " + invalidLimit +
           "\n"
           "tav-example-host: no VCD trace: " +
           invalidLimit + ".\n",
       ""},
      {"write failure",
       {"--cycles", "3000"},
       1,
       "Simulated 3000 cycles of model \"counter\" up to 6000 fs.\n",
       "[TavRuntime] ERROR: Failed to write VCD trace file "
       "\"@/counter_0.vcd\"; the trace is incomplete.\n"
       "tav-example-host: the VCD trace \"@/counter_0.vcd\" is incomplete: "
       "File too large.\n",
       "counter_0.vcd",
       8192},
      {"version",
       {"--version"},
       0,
       "tav-example-host " QUORV_TAV_VERSION ", runtime model API version 1\n",
       "",
       ""},
      {"unknown argument",
       {"--cycle", "10"},
       2,
       "",
       "tav-example-host: unknown argument \"--cycle\"\n"
       "Try 'tav-example-host --help'.\n",
       ""},
      {"cycles without value",
       {"--cycles"},
       2,
       "",
       "tav-example-host: --cycles needs a value\n"
       "Try 'tav-example-host --help'.\n",
       ""},
      {"args without value",
       {"--args"},
       2,
       "",
       "tav-example-host: --args needs a value\n"
       "Try 'tav-example-host --help'.\n",
       ""},
  };
  // Signs, blanks, other notations and the empty string are refused, as are numbers out of range:
  // 1000000001 is one above the maximum, 18446744073709551615 is the largest 64-bit value, and the
  // last one no longer fits 64 bits, so a parser that wraps would show up here.
  for (const char *bad :
       {"-5", "abc", "", "+5", " 5", "5 ", "0x10", "1e3", "1000000001",
        "18446744073709551615", "99999999999999999999"})
    cases.push_back(
        {"bad cycles", {"--cycles", bad}, 2, "", badCycles(bad), ""});
  // With both formats requested, only the FST file is expected, in the output and in the
  // directory.
  if (fstBuilt)
    cases.push_back({"fst",
                     {"--cycles", "10", "--args", "vcd;fst"},
                     0,
                     ran10 + "FST trace: @/counter_0.fst\n",
                     "",
                     "counter_0.fst"});
  else
    cases.push_back({"fst not built",
                     {"--cycles", "10", "--args", "fst"},
                     1,
                     ran10,
                     fstNotBuilt +
                         "tav-example-host: no FST trace: this runtime "
                         "is built without FST output.\n",
                     ""});
  return cases;
}

// Runs the host with `dir` as working directory and the row's arguments after "@" is replaced.
// Only args and fileSizeLimit are read from the row; comparing the result is left to the caller.
ChildResult runHost(const HostCase &row, const std::string &dir) {
  std::vector<std::string> args{QUORV_TAV_EXAMPLE_HOST};
  for (const std::string &arg : row.args)
    args.push_back(withDirectory(arg, dir));
  // The codes 126 and 127 are ones no row expects, so a failed setup or exec appears as a wrong
  // exit status instead of passing for a result of the host.
  return runInChild([&] {
    if (chdir(dir.c_str()) != 0)
      return 126;
    // Left at its default action, SIGXFSZ would kill the host at the limit. Ignored, it lets the
    // write fail with EFBIG, which is the "File too large" the row expects.
    if (row.fileSizeLimit) {
      // An ignored signal stays ignored across exec.
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{row.fileSizeLimit, row.fileSizeLimit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 126;
    }
    // The pointers refer to the strings in args, which must not change from here until execv.
    std::vector<char *> argv;
    for (std::string &arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    // execv does not search PATH, and the directory has already changed, so the host's path has to
    // be absolute. It returns only on failure.
    execv(argv[0], argv.data());
    return 127;
  });
}

TEST(ExampleHost, ExitCodesAndMessages) {
  for (const HostCase &row : hostCases()) {
    // The arguments are quoted so that empty ones and those with blanks can be told apart; the bad
    // cycles rows all share one name.
    std::string shown;
    for (const std::string &arg : row.args)
      shown += " '" + arg + "'";
    SCOPED_TRACE(std::string(row.name) + ":" + shown);
    ScratchDirectory scratch;
    // The working directory a process reads back has its symbolic links resolved, so a scratch
    // directory reached through a link would otherwise not match the expected text.
    std::string dir = fs::canonical(scratch.path).string();
    ChildResult result = runHost(row, dir);
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_EQ(result.out, withDirectory(row.out, dir));
    EXPECT_EQ(result.err, withDirectory(row.err, dir));
    // The whole directory is compared, so a stray file fails the row too. Listing order is
    // unspecified, but no row expects more than one file.
    std::vector<std::string> files;
    for (const auto &entry : fs::directory_iterator(dir))
      files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, row.traceFile.empty()
                         ? std::vector<std::string>{}
                         : std::vector<std::string>{row.traceFile});
  }
}

TEST(ExampleHost, HelpListsEveryArgumentKey) {
  ScratchDirectory scratch;
  ChildResult result =
      runHost({"help", {"--help"}, 0, "", "", ""}, scratch.path);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  // Searching backwards from position 0 can match only there, so the output must begin with the
  // usage line.
  EXPECT_EQ(result.out.rfind("Usage: tav-example-host [--cycles N] [--args "
                             "STRING] [--version] [--help]\n",
                             0),
            0u);
  // Every key the runtime's parser knows, from the list it reads, and each
  // once, ended by its column's spaces or, too long for it, a line break.
  std::vector<std::string> keys = {
#define ARGUMENT_KEY(KEY, VALUE, HELP) *VALUE ? KEY "=" VALUE : KEY,
#include "runtime/ArgumentKeys.def"
  };
  for (const std::string &key : keys) {
    // The line break and the 20 spaces tie the match to the start of a key's entry, so a mention
    // inside another key's help text does not count.
    std::string line = "\n" + std::string(20, ' ') + key;
    size_t at = result.out.find(line);
    ASSERT_NE(at, std::string::npos) << key;
    // Without this check, a key would be satisfied by a longer one that begins with the same
    // letters.
    EXPECT_NE(std::string(" \n").find(result.out[at + line.size()]),
              std::string::npos)
        << key;
    EXPECT_EQ(result.out.find(line + ' ', at + 1), std::string::npos) << key;
  }
  for (const char *line : {"\n  --version ", "\n  --cycles N ",
                           "from 0 to 1000000000\n", "Exit status: 0 "})
    EXPECT_NE(result.out.find(line), std::string::npos) << line;
}

} // namespace
