//===- SAIFTraceE2ETest.cpp - SAIF files of a small model, exactly --------===//
//
// The file of a small model's run through the shared library, byte for byte
// but for the date, against counts worked out by hand; the names as SAIF
// takes them; the format's word beside "vcd" and "fst"; the file put in
// place whole at each write, its claim, a failed write and a FIFO.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "ModelDriver.h"
#include "SAIFActivity.h"
#include "ScratchDirectory.h"
#include "Text.h"
#include "TraceEndsSupport.h"
#include "TraceModelDescription.h"
#include "quorv/TavRuntime.h"

#include "gtest/gtest.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace quorv::test;

namespace {

/// clk, a 4-bit count, core/en and the 0-bit core/z, which no file lists.
const TraceModelDescription &smallModel() {
  static const TraceModelDescription model(
      "top", {{{"clk"}, 1}, {{"count"}, 4}, {{"core/en"}, 1}, {{"core/z"}, 0}},
      16);
  return model;
}

/// The file's header, its date given as "DATE".
std::string headerText(const std::string &design, uint64_t duration) {
  return "(SAIFILE\n(SAIFVERSION \"2.0\")\n(DIRECTION \"backward\")\n"
         "(DESIGN \"" +
         design +
         "\")\n(DATE \"DATE\")\n(VENDOR \"QUORV\")\n(PROGRAM_NAME "
         "\"TavRuntime\")\n(VERSION \"" QUORV_TAV_VERSION
         "\")\n(DIVIDER / )\n(TIMESCALE 1 fs)\n(DURATION " +
         std::to_string(duration) + ")\n";
}

/// The file with its date replaced by "DATE", which must be of the form
/// "Mon Jan  4 09:16:04 2027".
std::string withoutDate(std::string text) {
  size_t at = text.find("(DATE \"");
  if (at == std::string::npos)
    return text;
  at += 7;
  size_t end = text.find('"', at);
  std::string date = text.substr(at, end - at);
  bool shaped = date.size() == 24 && date[3] == ' ' && date[7] == ' ' &&
                date[13] == ':' && date[16] == ':' && date[19] == ' ';
  return text.replace(at, end - at, shaped ? "DATE" : "BAD DATE " + date);
}

std::string entry(const std::string &indent, const std::string &name,
                  const BitActivity &bit) {
  return indent + "(" + name + " (T0 " + std::to_string(bit.t0) + ") (T1 " +
         std::to_string(bit.t1) + ") (TX " + std::to_string(bit.tx) + ") (TC " +
         std::to_string(bit.tc) + ") (IG 0))\n";
}

/// The small model's file: clk, count bit 0 first, en.
std::string smallFile(uint64_t duration, const BitActivity &clk,
                      const std::vector<BitActivity> &count,
                      const BitActivity &en) {
  std::string text = headerText("top", duration) + "(INSTANCE top\n  (NET\n" +
                     entry("    ", "clk", clk);
  for (size_t bit = 0; bit < count.size(); ++bit)
    text += entry("    ", "count\\[" + std::to_string(bit) + "\\]", count[bit]);
  return text + "  )\n  (INSTANCE core\n    (NET\n" +
         entry("      ", "en", en) + "    )\n  )\n)\n)\n";
}

/// The small model's run: clk, count and en start at 0, 0 and 1; the
/// evaluations before the steps at 10, 20, 30, 40 and 50 record clk 1,
/// then clk 0 and count 5, clk 1 and count 5 again (a value held), clk 0
/// and count 6, and clk 1 and en 0, each stored as well. The records of an
/// evaluation belong to the step before it (time 0 for the first). The
/// instance is deleted at 60. `after(step)` runs after each step (1 to 5).
int smallRun(const std::string &args,
             const std::function<void(TracedModel &, int)> &after = {}) {
  TracedModel traced(smallModel(), args.c_str());
  traced.setValue({2, {1}});
  traced.initialized();
  const std::vector<std::vector<Change>> evaluations = {{{0, {1}}},
                                                        {{0, {0}}, {1, {5}}},
                                                        {{0, {1}}, {1, {5}}},
                                                        {{0, {0}}, {1, {6}}},
                                                        {{0, {1}}, {2, {0}}}};
  for (int step = 1; step <= 5; ++step) {
    for (const Change &change : evaluations[step - 1]) {
      traced.setValue(change);
      traced.record(change);
    }
    traced.setTime(10 * step);
    traced.eval();
    if (after)
      after(traced, step);
  }
  traced.setTime(60);
  traced.remove();
  return 0;
}

struct ExactCase {
  const char *name;
  std::string args;
  std::function<void(TracedModel &, int)> after;
  std::string expected;
};

// Times at 0 and 1 and toggles of every bit, toggled or not: the values at
// the end of the first instant are where the stretch starts, a value
// written again is no toggle. A window starts at its opening step and ends
// at its closing one; the switch turned off makes every bit unknown, and
// turned on compares the storage's values with the last known ones. A flush
// changes nothing of the file at the end.
TEST(SAIFTrace, FileOfASmallRun) {
  auto off = [](int at, int on) {
    return [at, on](TracedModel &traced, int step) {
      if (step == at)
        tavRuntimeSetTraceEnabled(traced.header, 0);
      if (step == on)
        tavRuntimeSetTraceEnabled(traced.header, 1);
    };
  };
  std::string full =
      smallFile(60, {20, 40, 0, 4},
                {{40, 20, 0, 2}, {30, 30, 0, 1}, {10, 50, 0, 1}, {60, 0, 0, 0}},
                {20, 40, 0, 1});
  const ExactCase cases[] = {
      {"whole run", "", {}, full},
      {"flushed after each step", "",
       [](TracedModel &traced, int) { tavRuntimeFlushTrace(traced.header); },
       full},
      {"window from 20 to 40",
       ";traceStart=15;traceStop=35",
       {},
       smallFile(20, {10, 10, 0, 1},
                 {{10, 10, 0, 1}, {10, 10, 0, 1}, {0, 20, 0, 0}, {20, 0, 0, 0}},
                 {0, 20, 0, 0})},
      {"switched off at 20, on at 30", "", off(2, 3),
       smallFile(
           60, {20, 30, 10, 4},
           {{40, 10, 10, 2}, {20, 30, 10, 1}, {10, 40, 10, 1}, {50, 0, 10, 0}},
           {20, 30, 10, 1})},
      {"switched off to the end", "", off(4, 0),
       smallFile(
           60, {20, 20, 20, 3},
           {{20, 20, 20, 2}, {30, 10, 20, 1}, {10, 30, 20, 1}, {40, 0, 20, 0}},
           {0, 40, 20, 0})},
      {"window opening while off", ";traceStart=15", off(1, 3),
       smallFile(
           40, {10, 20, 10, 2},
           {{30, 0, 10, 1}, {0, 30, 10, 1}, {0, 30, 10, 0}, {30, 0, 10, 0}},
           {20, 10, 10, 1})},
  };
  for (const ExactCase &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    std::string path = dir.file("small.saif");
    ChildResult run = runInChild(
        [&] { return smallRun("saif;traceFile=" + path + c.args, c.after); });
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(withoutDate(readWholeFile(path)), c.expected);
    // Nothing is left beside the file.
    EXPECT_EQ(filesIn(dir.path), std::set<std::string>{path});
  }
}

// A flush writes the activity up to the latest step, and the steps after it
// go on from there: the file at the end is the run's.
TEST(SAIFTrace, FlushThenMoreSteps) {
  ScratchDirectory dir;
  std::string path = dir.file("flushed.saif");
  ChildResult run = runInChild([&] {
    return smallRun("saif;traceFile=" + path,
                    [&](TracedModel &traced, int step) {
                      if (step != 3)
                        return;
                      tavRuntimeFlushTrace(traced.header);
                      std::filesystem::copy_file(path, path + ".3");
                    });
  });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(
      withoutDate(readWholeFile(path + ".3")),
      smallFile(30, {10, 20, 0, 2},
                {{10, 20, 0, 1}, {30, 0, 0, 0}, {10, 20, 0, 1}, {30, 0, 0, 0}},
                {0, 30, 0, 0}));
  EXPECT_EQ(
      withoutDate(readWholeFile(path)),
      smallFile(60, {20, 40, 0, 4},
                {{40, 20, 0, 2}, {30, 30, 0, 1}, {10, 50, 0, 1}, {60, 0, 0, 0}},
                {20, 40, 0, 1}));
}

// Each write is a new file renamed over the old one: a reader that opened
// the file before keeps a whole file, the one written before; the file's
// mode stays the user's.
TEST(SAIFTrace, EachWriteReplacesTheFileWhole) {
  ScratchDirectory dir;
  std::string path = dir.file("whole.saif");
  ChildResult run = runInChild([&] {
    return smallRun("saif;traceFile=" + path,
                    [&](TracedModel &traced, int step) {
                      if (step == 1) {
                        ::chmod(path.c_str(), 0640);
                        tavRuntimeFlushTrace(traced.header);
                        std::filesystem::create_hard_link(path, path + ".held");
                      }
                      if (step == 2)
                        tavRuntimeFlushTrace(traced.header);
                    });
  });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  std::string held = withoutDate(readWholeFile(path + ".held"));
  EXPECT_EQ(held.substr(0, held.find("(INSTANCE")), headerText("top", 10));
  EXPECT_EQ(held.substr(held.size() - 4), ")\n)\n");
  struct stat status;
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  EXPECT_EQ(status.st_nlink, 1u);
  std::string final = withoutDate(readWholeFile(path));
  EXPECT_EQ(final.substr(0, final.find("(INSTANCE")), headerText("top", 60));
}

// A symlink stays one: the new file is put in its target's place, also
// when the host changes the working directory after a relative path was
// opened.
TEST(SAIFTrace, SymlinkKeptItsTargetReplaced) {
  ScratchDirectory dir;
  std::string target = dir.file("target.saif"), link = dir.file("link.saif");
  ASSERT_EQ(::symlink("target.saif", link.c_str()), 0);
  ChildResult run = runInChild([&] {
    if (::chdir(dir.path.c_str()) != 0)
      return 4;
    return smallRun("saif;traceFile=link.saif",
                    [](TracedModel &traced, int step) {
                      if (step == 2 && ::chdir("/") == 0)
                        tavRuntimeFlushTrace(traced.header);
                    });
  });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  std::string text = withoutDate(readWholeFile(target));
  EXPECT_EQ(text.substr(0, text.find("(INSTANCE")), headerText("top", 60));
  EXPECT_EQ(filesIn(dir.path), (std::set<std::string>{link, target}));
}

// SAIF identifiers: names shown as the VCD file shows them (a space an
// underscore, unprintable bytes left out, nothing left "<EMPTY>"), then a
// backslash before every character but letters, digits and '_'. The model's
// name is a string in DESIGN and an identifier in INSTANCE.
TEST(SAIFTrace, IdentifiersEscaped) {
  static const TraceModelDescription model("q\"m",
                                           {{{"$v"}, 1},
                                            {{"a b"}, 1},
                                            {{"n-1"}, 1},
                                            {{"s/"}, 1},
                                            {{"sig[3]"}, 1},
                                            {{"x.y"}, 1},
                                            {{"\xc3\xa9"}, 1},
                                            {{"Plain_09"}, 1}},
                                           16);
  ScratchDirectory dir;
  std::string path = dir.file("names.saif");
  ChildResult run = runInChild([&] {
    TracedModel traced(model, ("saif;traceFile=" + path).c_str());
    traced.initialized();
    traced.setTime(10);
    traced.eval();
    traced.remove();
    return 0;
  });
  EXPECT_EQ(run.exitCode, 0);
  BitActivity zero{10, 0, 0, 0};
  EXPECT_EQ(withoutDate(readWholeFile(path)),
            headerText("q\\\"m", 10) + "(INSTANCE q\\\"m\n  (NET\n" +
                entry("    ", "\\$v", zero) + entry("    ", "Plain_09", zero) +
                entry("    ", "a_b", zero) + entry("    ", "n\\-1", zero) +
                entry("    ", "sig\\[3\\]", zero) +
                entry("    ", "x\\.y", zero) +
                entry("    ", "\\<EMPTY\\>", zero) +
                "  )\n  (INSTANCE s\n    (NET\n" +
                entry("      ", "\\<EMPTY\\>", zero) + "    )\n  )\n)\n)\n");
}

// A model whose only signal has no bits lists none: its instance is empty.
TEST(SAIFTrace, NoBitsNoNets) {
  static const TraceModelDescription model("z", {{{"core/none"}, 0}}, 16);
  ScratchDirectory dir;
  std::string path = dir.file("empty.saif");
  ChildResult run = runInChild([&] {
    TracedModel traced(model, ("saif;traceFile=" + path).c_str());
    traced.initialized();
    traced.record({0, {}});
    traced.setTime(5);
    traced.eval();
    traced.remove();
    return 0;
  });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(withoutDate(readWholeFile(path)),
            headerText("z", 5) + "(INSTANCE z\n  (INSTANCE core\n  )\n)\n)\n");
}

struct WordCase {
  const char *args;
  uint32_t format;
};

// "saif" wins over "vcd" and "fst" in either order, and "fst" over "vcd" as
// before; the file is a SAIF file, by default <model>_<ID>.saif in the
// working directory.
TEST(SAIFTrace, FormatWordPrecedence) {
  const WordCase cases[] = {
      {"saif", TavTraceFormatSAIF},     {"vcd;saif", TavTraceFormatSAIF},
      {"saif;vcd", TavTraceFormatSAIF}, {"fst;saif", TavTraceFormatSAIF},
      {"saif;fst", TavTraceFormatSAIF}, {"saif;vcd;fst", TavTraceFormatSAIF},
      {"vcd;fst", TavTraceFormatFST},
  };
  for (const WordCase &c : cases) {
    SCOPED_TRACE(c.args);
    ScratchDirectory dir;
    ChildResult run = runInChild([&] {
      if (::chdir(dir.path.c_str()) != 0)
        return 2;
      TracedModel traced(smallModel(), c.args);
      traced.initialized();
      TavTraceStatus status;
      tavRuntimeGetTraceStatus(traced.header, &status);
      std::string expected = std::filesystem::canonical(dir.path).string() +
                             "/top_" + std::to_string(0) + ".saif";
      if (status.format != c.format)
        return 3;
      if (c.format == TavTraceFormatSAIF &&
          (status.path != expected || status.state != TavTraceWriting))
        return 4;
      return 0;
    });
    EXPECT_EQ(run.exitCode, 0);
    if (c.format != TavTraceFormatSAIF)
      continue;
    std::string text = readWholeFile(dir.file("top_0.saif"));
    std::string error;
    readSAIF(text, error);
    EXPECT_EQ(error, "");
  }
}

// The size limit and the kept stretch do not apply: each is warned about
// once, at allocation, and the file is the full run's.
TEST(SAIFTrace, KeysThatDoNotApplyAreWarnedAbout) {
  ScratchDirectory dir;
  std::string path = dir.file("keys.saif");
  ChildResult run = runInChild([&] {
    return smallRun("saif;traceFile=" + path + ";traceLimit=1;traceKeep=10",
                    [](TracedModel &traced, int step) {
                      if (step == 1)
                        tavRuntimeFlushTrace(traced.header);
                    });
  });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "[TavRuntime] WARNING: Key \"traceLimit\" does not "
                     "apply to SAIF traces, ignoring it\n"
                     "[TavRuntime] WARNING: Key \"traceKeep\" does not apply "
                     "to SAIF traces, ignoring it\n");
  std::string text = withoutDate(readWholeFile(path));
  EXPECT_EQ(text.substr(0, text.find("(INSTANCE")), headerText("top", 60));
}

} // namespace

// The claim on the file follows it through its replacement: after a flush
// put a new file in place, another instance given the path is refused as
// before, and the first instance's file is whole.
TEST(SAIFTrace, ClaimFollowsTheReplacedFile) {
  ScratchDirectory dir;
  std::string path = dir.file("claimed.saif");
  ChildResult run = runInChild([&] {
    std::string args = "saif;traceFile=" + path;
    TracedModel one(smallModel(), args.c_str());
    one.initialized();
    one.setTime(10);
    one.eval();
    tavRuntimeFlushTrace(one.header);
    TracedModel two(smallModel(), args.c_str());
    two.initialized();
    TavTraceStatus status;
    tavRuntimeGetTraceStatus(two.header, &status);
    if (status.state != TavTraceOpenFailed)
      return 3;
    two.remove();
    one.setTime(20);
    one.eval();
    one.remove();
    return 0;
  });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "[TavRuntime] WARNING: Trace file \"" + path +
                         "\" is already being written by instance ID 0. No "
                         "trace will be produced.\n");
  std::string text = withoutDate(readWholeFile(path));
  EXPECT_EQ(text.substr(0, text.find("(INSTANCE")), headerText("top", 20));
}

// A write that fails is reported once, the status says why, and the new
// file is removed: the file keeps what it held. Later writes are not tried.
TEST(SAIFTrace, WriteFailureKeepsTheFileBefore) {
  ScratchDirectory dir;
  std::string path = dir.file("limited.saif");
  ChildResult run = runInChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{256, 256};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
      return 4;
    return smallRun("saif;traceFile=" + path,
                    [](TracedModel &traced, int step) {
                      tavRuntimeFlushTrace(traced.header);
                      TavTraceStatus status;
                      tavRuntimeGetTraceStatus(traced.header, &status);
                      if (status.state != TavTraceWriteFailed ||
                          std::string(status.reason) != "File too large")
                        std::exit(10 + step);
                    });
  });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "[TavRuntime] ERROR: Failed to write SAIF trace file \"" +
                         path + "\"; the trace is incomplete.\n");
  EXPECT_EQ(readWholeFile(path), "");
  EXPECT_EQ(filesIn(dir.path), std::set<std::string>{path});
}

// A FIFO takes the file once, at the end: a flush writes nothing into it.
TEST(SAIFTrace, FIFOGetsTheFileOnceAtTheEnd) {
  ScratchDirectory dir;
  std::string fifo = dir.file("live.saif"), regular = dir.file("plain.saif");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(runInChild([&] {
              return smallRun("saif;traceFile=" + regular);
            }).exitCode,
            0);
  ChildResult run = runInChild([&] {
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (reader < 0)
      return 4;
    std::string received;
    auto drain = [&] {
      char chunk[4096];
      for (ssize_t got; (got = ::read(reader, chunk, sizeof(chunk))) > 0;)
        received.append(chunk, size_t(got));
    };
    smallRun("saif;traceFile=" + fifo, [&](TracedModel &traced, int) {
      tavRuntimeFlushTrace(traced.header);
      drain();
    });
    received += "--\n";
    drain();
    std::ofstream(dir.file("received"), std::ios::binary) << received;
    return 0;
  });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(withoutDate(readWholeFile(dir.file("received"))),
            "--\n" + withoutDate(readWholeFile(regular)));
}
