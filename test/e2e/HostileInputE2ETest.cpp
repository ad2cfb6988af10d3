//===- HostileInputE2ETest.cpp - Careless hosts and buggy models ----------===//
//
// Each row drives the shared library the way a careless host or a buggy model
// compiler would, in a fresh child process, and states exactly what the
// process prints and how it ends. The sanitizer builds run the same rows:
// none of them may read outside a block or a table.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "ModelDriver.h"
#include "ScratchDirectory.h"
#include "Text.h"
#include "TraceModelDescription.h"
#include "quorv/TavRuntime.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using quorv::test::ChildResult;
using quorv::test::readWholeFile;
using quorv::test::runInChild;
using quorv::test::ScratchDirectory;
using quorv::test::TracedModel;
using quorv::test::TraceModelDescription;

// The rows that exhaust memory on purpose want a null result from the
// allocator, not the sanitizer's report.
extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}
// A forked child inherits the records of the parent's threads, which it
// never joins: no leak of its own.
extern "C" const char *__tsan_default_options() {
  return "allocator_may_return_null=1:report_thread_leaks=0";
}

namespace {

const TavRuntimeAPICallbacks &callbacks() {
  return *quorv::tav::runtime::getTavRuntimeAPICallbacks();
}

enum class Ending { Clean, Abort };

struct HostileCase {
  const char *name;
  /// Runs in the child; gets a scratch directory of its own. A nonzero
  /// result is the child's exit code: a check inside the child failed.
  std::function<int(const std::string &directory)> input;
  std::string err;
  Ending ending;
  std::string out = "";
  /// The lines of `out` may come in any order, each line whole.
  bool outLinesInAnyOrder = false;
};

std::string fatal(const std::string &message) {
  return "[TavRuntime] Internal Error: " + message + "\n";
}

const TavRuntimeModelInfo plainModelGlobal{TAV_RUNTIME_API_VERSION, 16, "m",
                                           nullptr};
const char *const MagicError = "Incorrect magic number for state";

// Two 8-bit taps behind the time word; each row breaks one field.
TavTraceTap tapsGlobal[] = {{8, 0, 8, 0}, {9, 2, 8, 0}};
const char tapNamesGlobal[] = "a\0b";

int allocateTraced(uint64_t storageBytes, const TavTraceTap *taps,
                   const char *names, uint64_t numTaps = 2) {
  TavModelTraceInfo trace{numTaps, taps, names, 16};
  TavRuntimeModelInfo model{TAV_RUNTIME_API_VERSION, storageBytes, "m", &trace};
  tavRuntimeDeleteInstance(tavRuntimeAllocateInstance(&model, "vcd"));
  return 0;
}

int allocateWithTap(uint64_t stateOffset, uint32_t typeBits) {
  TavTraceTap taps[] = {tapsGlobal[0], {stateOffset, 2, typeBits, 0}};
  return allocateTraced(16, taps, tapNamesGlobal);
}

std::string tapOutside(const std::string &bytes, const std::string &offset) {
  return fatal("Model \"m\": the value of trace tap 1 (" + bytes +
               " byte(s) at offset " + offset +
               ") lies outside the storage of 16 byte(s)");
}

/// Caps the address space a little above what the process maps now, so
/// that the next large mapping fails, and returns the limit before. Works
/// under the sanitizers too, whose shadow is already mapped.
rlim_t limitAddressSpace(uint64_t headroomBytes) {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  struct rlimit cap;
  getrlimit(RLIMIT_AS, &cap);
  rlim_t before = cap.rlim_cur;
  cap.rlim_cur = pages * uint64_t(sysconf(_SC_PAGESIZE)) + headroomBytes;
  setrlimit(RLIMIT_AS, &cap);
  return before;
}

void restoreAddressSpace(rlim_t limit) {
  struct rlimit cap;
  getrlimit(RLIMIT_AS, &cap);
  cap.rlim_cur = limit;
  setrlimit(RLIMIT_AS, &cap);
}

// One 8-bit tap, two records to a buffer: every second step swaps.
TraceModelDescription &smallTraceModel() {
  static TraceModelDescription model("m", {{{"top/x"}, 8}}, 4);
  return model;
}

void runSteps(TracedModel &model, uint64_t first, uint64_t last) {
  for (uint64_t step = first; step < last; ++step) {
    model.setTime(10 * step);
    model.record({0, {step & 0xff}});
    model.eval();
  }
}

std::string traceArgs(const std::string &path) {
  return "vcd;traceFile=" + path;
}

/// Forks a child that goes on with the inherited instance, for more swaps
/// than the encoder has buffers (without its worker the child would wait for
/// a free one at the fourth), then deletes it; an alarm ends a child that
/// blocks all the same. The child's status says the trace stayed with the
/// parent. True if the child exited cleanly.
bool childRunsOnAndDeletes(TracedModel &model) {
  pid_t child = fork();
  if (child == 0) {
    alarm(20);
    runSteps(model, 20, 200);
    TavTraceStatus status;
    tavRuntimeGetTraceStatus(model.header, &status);
    if (status.state != TavTraceLeftToParent)
      _exit(5);
    model.remove();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// Forks 20 children while another thread prints, before any instance
/// exists if `allocateFirst` is false; each child prints once. The child
/// must not inherit the print lock held. True if every child exited.
bool forkWhilePrinting(bool allocateFirst) {
  std::atomic<bool> stop{false};
  auto printEmptyLiteral = [] {
    TavFormatDescriptor records[2];
    std::memset(records, 0, sizeof(records));
    records[0].kind = TavFormatLiteral;
    callbacks().format(records);
  };
  std::thread printer([&] {
    for (int i = 0; i < 100000 && !stop; ++i)
      printEmptyLiteral();
  });
  TavState *state = allocateFirst
                        ? tavRuntimeAllocateInstance(&plainModelGlobal, "")
                        : nullptr;
  int failures = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    pid_t child = fork();
    if (child == 0) {
      alarm(10);
      printEmptyLiteral();
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    failures += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  stop = true;
  printer.join();
  if (state)
    tavRuntimeDeleteInstance(state);
  return failures == 0;
}

constexpr int PrintedLines = 2000;

/// One instance that prints `PrintedLines` lines, "<prefix><number>\n", each
/// in one call of three records.
void printLines(const char *prefix) {
  TavState *state = tavRuntimeAllocateInstance(&plainModelGlobal, "");
  TavFormatDescriptor records[4];
  std::memset(records, 0, sizeof(records));
  records[0].kind = TavFormatText;
  records[0].payload.text.textLength = 2;
  records[1].kind = TavFormatInteger;
  records[1].payload.integer.bitWidth = 16;
  records[1].payload.integer.minWidth = 4;
  records[1].payload.integer.radix = 10;
  records[1].payload.integer.paddingChar = '0';
  records[2].kind = TavFormatChar;
  for (uint64_t line = 0; line < PrintedLines; ++line) {
    callbacks().format(records, prefix, &line, uint64_t('\n'));
    tavRuntimeOnEval(state);
  }
  tavRuntimeDeleteInstance(state);
}

std::string linesOfBothThreads() {
  std::string lines;
  for (const char *prefix : {"A:", "B:"})
    for (int line = 0; line < PrintedLines; ++line) {
      std::string number = std::to_string(line);
      lines += prefix + std::string(4 - number.size(), '0') + number + "\n";
    }
  return lines;
}

/// Prints `text` through the callback table in one call.
void printText(const char *text) {
  TavFormatDescriptor records[2];
  std::memset(records, 0, sizeof(records));
  records[0].kind = TavFormatText;
  records[0].payload.text.textLength = std::strlen(text);
  callbacks().format(records, text);
}

std::string printedTextError(const std::string &reason) {
  return "[TavRuntime] ERROR: Failed to write printed text to standard "
         "output (" +
         reason + "); the printed text is incomplete.\n";
}

/// Makes standard output the user's side of a new terminal in raw mode and
/// returns the other side, or -1.
int stdoutToATerminal() {
  int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0)
    return -1;
  int user = open(ptsname(terminal), O_RDWR | O_NOCTTY);
  termios mode;
  if (user < 0 || tcgetattr(user, &mode) != 0)
    return -1;
  cfmakeraw(&mode);
  if (tcsetattr(user, TCSANOW, &mode) != 0 || dup2(user, STDOUT_FILENO) < 0)
    return -1;
  close(user);
  return terminal;
}

std::vector<std::string> sortedLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

const HostileCase HostileCasesGlobal[] = {
    // The description.
    {"NullDescription",
     [](const std::string &) {
       tavRuntimeAllocateInstance(nullptr, "");
       return 0;
     },
     fatal("Model description is null"), Ending::Abort},
    {"NullDescriptionThroughCallbacks",
     [](const std::string &) {
       callbacks().allocInstance(nullptr, nullptr);
       return 0;
     },
     fatal("Model description is null"), Ending::Abort},
    {"StorageWithoutRoomForTheTime",
     [](const std::string &) {
       return allocateTraced(7, tapsGlobal, tapNamesGlobal, 0);
     },
     fatal("Model \"m\" has trace instrumentation but its storage of 7 "
           "byte(s) has no room for the 8-byte simulation time"),
     Ending::Abort},
    {"NullTapArray",
     [](const std::string &) {
       return allocateTraced(16, nullptr, tapNamesGlobal);
     },
     fatal("Model \"m\" has 2 trace tap(s) but no tap array"), Ending::Abort},
    {"NullNamesBlock",
     [](const std::string &) {
       return allocateTraced(16, tapsGlobal, nullptr);
     },
     fatal("Model \"m\" has 2 trace tap(s) but no names block"), Ending::Abort},
    {"NoTapsNeedNeitherArrayNorNames",
     [](const std::string &) { return allocateTraced(8, nullptr, nullptr, 0); },
     "", Ending::Clean},
    {"TapValueEndsAtTheStorageEnd",
     [](const std::string &) { return allocateWithTap(15, 8); }, "",
     Ending::Clean},
    {"TapValueOneBytePastTheEnd",
     [](const std::string &) { return allocateWithTap(15, 9); },
     tapOutside("2", "15"), Ending::Abort},
    {"TapOffsetPastTheEnd",
     [](const std::string &) { return allocateWithTap(17, 0); },
     tapOutside("0", "17"), Ending::Abort},
    {"TapOffsetThatWrapsAround",
     [](const std::string &) { return allocateWithTap(UINT64_MAX - 3, 64); },
     tapOutside("8", "18446744073709551612"), Ending::Abort},
    {"TapWiderThanTheStorage",
     [](const std::string &) { return allocateWithTap(8, UINT32_MAX); },
     tapOutside("536870912", "8"), Ending::Abort},

    // Deletion and calls after it.
    {"DeleteTwice",
     [](const std::string &) {
       // A live instance beside the deleted one, whose block may take the
       // freed block's place.
       TavState *other = tavRuntimeAllocateInstance(&plainModelGlobal, "");
       TavState *state = tavRuntimeAllocateInstance(&plainModelGlobal, "");
       tavRuntimeDeleteInstance(state);
       tavRuntimeDeleteInstance(state);
       tavRuntimeDeleteInstance(other);
       return 0;
     },
     fatal(MagicError), Ending::Abort},
    {"DeleteTwiceThroughCallbacks",
     [](const std::string &) {
       void *storage = callbacks().allocInstance(&plainModelGlobal, "");
       callbacks().deleteInstance(storage);
       callbacks().deleteInstance(storage);
       return 0;
     },
     fatal(MagicError), Ending::Abort},
    {"DeleteOfAReusedAddressTakesTheNewInstance",
     [](const std::string &) {
       for (int i = 0; i < 100; ++i)
         tavRuntimeDeleteInstance(
             tavRuntimeAllocateInstance(&plainModelGlobal, ""));
       return 0;
     },
     "", Ending::Clean},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A best effort only, and one that the sanitizers rightly stop: the call
    // reads the freed header, whose magic word deletion cleared.
    {"EvaluationAfterDelete",
     [](const std::string &) {
       TavState *keep = tavRuntimeAllocateInstance(&plainModelGlobal, "");
       TavState *state = tavRuntimeAllocateInstance(&plainModelGlobal, "");
       tavRuntimeDeleteInstance(state);
       callbacks().onEval(reinterpret_cast<char *>(state) + sizeof(TavState));
       tavRuntimeDeleteInstance(keep);
       return 0;
     },
     fatal(MagicError), Ending::Abort},
#endif

    // Format records.
    {"RadixesWithoutDigits",
     [](const std::string &) {
       TavFormatDescriptor records[7];
       std::memset(records, 0, sizeof(records));
       const int8_t radixes[] = {0, 1, -1, 37, 127};
       for (int i = 0; i < 5; ++i) {
         records[i].kind = TavFormatInteger;
         records[i].payload.integer.bitWidth = 8;
         records[i].payload.integer.radix = radixes[i];
       }
       records[5].kind = TavFormatChar;
       const uint64_t value = 200;
       callbacks().format(records, &value, &value, &value, &value, &value,
                          uint64_t('!'));
       return 0;
     },
     "", Ending::Clean, "!"},

    // Resources that run out.
    {"TraceBuffersThatCannotBeAllocated",
     [](const std::string &directory) {
       limitAddressSpace(256 << 20);
       TraceModelDescription model("m", {{{"x"}, 8}}, 1 << 27);
       tavRuntimeAllocateInstance(&model.info,
                                  traceArgs(directory + "/t.vcd").c_str());
       return 0;
     },
     fatal("Unable to allocate a trace buffer of 1073741832 byte(s)"),
     Ending::Abort},
    {"WorkerThreadThatCannotBeStarted",
     [](const std::string &directory) {
       std::string path = directory + "/t.vcd";
       {
         TracedModel model(smallTraceModel(), traceArgs(path).c_str());
         // A thread's stack is 8 MiB: the cap leaves room for less.
         rlim_t before = limitAddressSpace(1 << 20);
         model.initialized();
         restoreAddressSpace(before);
         TavTraceStatus status;
         tavRuntimeGetTraceStatus(model.header, &status);
         if (status.state != TavTraceOpenFailed ||
             std::string(status.reason ? status.reason : "") !=
                 std::strerror(EAGAIN))
           return 4;
         runSteps(model, 1, 20);
       }
       // The file holds the trace of time 0 and is complete.
       std::string trace = readWholeFile(path);
       std::string tail = "#0\nb00000000 !\n#0\n";
       return trace.size() > tail.size() &&
                      trace.compare(trace.size() - tail.size(), tail.size(),
                                    tail) == 0
                  ? 0
                  : 3;
     },
     "[TavRuntime] WARNING: Unable to start the trace worker thread "
     "(Resource temporarily unavailable). No trace will be produced.\n",
     Ending::Clean},
    {"FileOfAWorkerThatCannotBeStartedIsFreed",
     [](const std::string &directory) {
       // The first instance lives on untraced; the second one, given its
       // path, writes the file as an instance alone would. The first thread
       // comes first: a later one could reuse the stack of one that ended.
       std::string path = directory + "/t.vcd";
       TracedModel first(smallTraceModel(), traceArgs(path).c_str());
       rlim_t before = limitAddressSpace(1 << 20);
       first.initialized();
       restoreAddressSpace(before);
       TracedModel second(smallTraceModel(), traceArgs(path).c_str());
       second.initialized();
       runSteps(first, 1, 20);
       runSteps(second, 1, 20);
       second.remove();
       std::string alone = directory + "/alone.vcd";
       {
         TracedModel model(smallTraceModel(), traceArgs(alone).c_str());
         model.initialized();
         runSteps(model, 1, 20);
       }
       return readWholeFile(path) == readWholeFile(alone) ? 0 : 3;
     },
     "[TavRuntime] WARNING: Unable to start the trace worker thread "
     "(Resource temporarily unavailable). No trace will be produced.\n",
     Ending::Clean},

    // A host that forks while its instance traces.
    {"ForkWhileTracing",
     [](const std::string &directory) {
       std::string path = directory + "/forked.vcd";
       std::string reference = directory + "/reference.vcd";
       {
         TracedModel unforked(smallTraceModel(), traceArgs(reference).c_str());
         unforked.initialized();
         runSteps(unforked, 1, 40);
       }
       TracedModel model(smallTraceModel(), traceArgs(path).c_str());
       model.initialized();
       runSteps(model, 1, 20);
       if (!childRunsOnAndDeletes(model))
         return 3;
       runSteps(model, 20, 40);
       model.remove();
       // Not a byte of the child's run is in the parent's file.
       return readWholeFile(path) == readWholeFile(reference) ? 0 : 4;
     },
     "", Ending::Clean},

    // A name thousands of scopes deep.
    {"DeepNameGivesALinearHeader",
     [](const std::string &directory) {
       auto traceSize = [&](int depth) {
         std::string name;
         for (int level = 0; level < depth; ++level)
           name += "s/";
         TraceModelDescription model("m", {{{name + "x"}, 8}}, 16);
         std::string path = directory + "/deep.vcd";
         TracedModel traced(model, traceArgs(path).c_str());
         traced.initialized();
         traced.remove();
         return readWholeFile(path).size();
       };
       // Past the indentation cap every scope adds its two lines at 64
       // columns: "$scope module s $end" and "$upscope $end".
       size_t perScope = 2 * 64 + 21 + 14;
       return traceSize(20000) == traceSize(10000) + 10000 * perScope ? 0 : 3;
     },
     "", Ending::Clean},

    // Instances on two threads, each printing through the callback.
    {"PrintingFromTwoThreads",
     [](const std::string &) {
       std::thread first(printLines, "A:"), second(printLines, "B:");
       first.join();
       second.join();
       return 0;
     },
     "", Ending::Clean, linesOfBothThreads(), true},

    // Printed text: after the exit handler, in order with the host's own
    // lines, on a terminal, and when standard output fails.
    {"PrintFromAStaticDestructor",
     [](const std::string &) {
       // Made before the first print: destroyed after the exit handler that
       // the first print registered.
       static struct PrintsWhenDestroyed {
         ~PrintsWhenDestroyed() { printText("from a static destructor\n"); }
       } printer;
       printText("during the run\n");
       return 0;
     },
     "", Ending::Clean, "during the run\nfrom a static destructor\n"},
    {"PrintFromAnExitHandlerRegisteredFirst",
     [](const std::string &) {
       std::atexit([] { printText("from an exit handler\n"); });
       printText("during the run\n");
       return 0;
     },
     "", Ending::Clean, "during the run\nfrom an exit handler\n"},
    {"FlushOutputPutsPrintedTextBeforeTheHostsLines",
     [](const std::string &) {
       tavRuntimeFlushOutput();
       printText("model\n");
       tavRuntimeFlushOutput();
       std::printf("host\n");
       std::fflush(stdout);
       printText("model again\n");
       return 0;
     },
     "", Ending::Clean, "model\nhost\nmodel again\n"},
    {"PrintOnATerminalAppearsAtOnce",
     [](const std::string &) {
       // The read below waits for the text: one that stays in a buffer
       // leaves the child to the alarm.
       alarm(20);
       int terminal = stdoutToATerminal();
       if (terminal < 0)
         return 3;
       printText("at once\n");
       std::string seen;
       char chunk[16];
       while (seen.size() < 8) {
         ssize_t got = read(terminal, chunk, sizeof(chunk));
         if (got <= 0)
           return 4;
         seen.append(chunk, size_t(got));
       }
       std::fputs(seen.c_str(), stderr);
       return 0;
     },
     "at once\n", Ending::Clean},
    {"PrintedTextIntoAPipeWithoutReader",
     [](const std::string &) {
       std::signal(SIGPIPE, SIG_IGN);
       int ends[2];
       if (pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0)
         return 3;
       close(ends[0]);
       close(ends[1]);
       for (int flush = 0; flush < 3; ++flush) {
         printText("lost\n");
         tavRuntimeFlushOutput();
       }
       printText("lost at exit\n");
       return 0;
     },
     printedTextError("Broken pipe"), Ending::Clean},
    {"PrintedTextPastTheFileSizeLimit",
     [](const std::string &directory) {
       std::string path = directory + "/printed.txt";
       int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
       if (file < 0 || dup2(file, STDOUT_FILENO) < 0)
         return 3;
       std::signal(SIGXFSZ, SIG_IGN);
       struct rlimit limit;
       getrlimit(RLIMIT_FSIZE, &limit);
       limit.rlim_cur = 4096;
       setrlimit(RLIMIT_FSIZE, &limit);
       // More than the file takes, and more than the buffer holds.
       static const std::string text(5000, 'x');
       printText(text.c_str());
       tavRuntimeFlushOutput();
       printText("lost at exit\n");
       return readWholeFile(path) == text.substr(0, 4096) ? 0 : 4;
     },
     printedTextError("File too large"), Ending::Clean},
    {"FatalErrorWhileStdoutIsAPipeNobodyReads",
     [](const std::string &) {
       // The message and the abort must not wait for the reader; the alarm
       // ends a child that waits all the same.
       alarm(30);
       if (quorv::test::stdoutToAFullPipe() < 0)
         return 3;
       printText("never read\n");
       TracedModel model(smallTraceModel(), "");
       model.header->traceBufferSize = UINT32_MAX;
       model.eval();
       return 0;
     },
     fatal("Trace buffer size exceeds capacity"), Ending::Abort},

    // A path that would split its warning, or fake a line of its own.
    {"ControlCharactersInTheTraceFileStayOnOneLine",
     [](const std::string &directory) {
       if (chdir(directory.c_str()) != 0)
         return 3;
       TracedModel model(smallTraceModel(),
                         "vcd;traceFile=missing\n[TavRuntime] x/"
                         "\t\x01\x1f\x7f\\\xc3\xa9.vcd");
       model.initialized();
       return 0;
     },
     "[TavRuntime] WARNING: Unable to open VCD trace file "
     "\"missing\\n[TavRuntime] x/\\t\\x01\\x1f\\x7f\\\\\xc3\xa9.vcd\" "
     "for writing. No trace will be produced.\n",
     Ending::Clean},

    // A host that announces the initial state twice.
    {"SecondInitializationIsIgnored",
     [](const std::string &directory) {
       if (chdir(directory.c_str()) != 0)
         return 3;
       TracedModel model(smallTraceModel(), "vcd;traceFile=missing/t.vcd");
       model.initialized();
       model.initialized();
       return 0;
     },
     "[TavRuntime] WARNING: Unable to open VCD trace file \"missing/t.vcd\" "
     "for writing. No trace will be produced.\n",
     Ending::Clean},

#ifdef QUORV_LIBFST_ENABLED
    {"ForkWhileTracingToFST",
     [](const std::string &directory) {
       std::string path = directory + "/forked.fst";
       TracedModel model(smallTraceModel(), ("fst;traceFile=" + path).c_str());
       model.initialized();
       runSteps(model, 1, 20);
       std::string before = readWholeFile(path);
       if (!childRunsOnAndDeletes(model))
         return 3;
       if (readWholeFile(path) != before)
         return 4;
       runSteps(model, 20, 40);
       return 0;
     },
     "", Ending::Clean},
#endif

    // A fork while another thread prints, after an allocation and before
    // any: the child must not inherit the print lock held.
    {"ForkWhileAnotherThreadPrints",
     [](const std::string &) { return forkWhilePrinting(true) ? 0 : 3; }, "",
     Ending::Clean},
    {"ForkBeforeAnyAllocationWhileAnotherThreadPrints",
     [](const std::string &) { return forkWhilePrinting(false) ? 0 : 3; }, "",
     Ending::Clean},

#ifndef __SANITIZE_THREAD__
    // A forked child that starts a trace of its own, then deletes the
    // instance it inherited: the inherited worker's handle is not the
    // child's, even where it names the same thread slot as the child's own
    // worker. ThreadSanitizer starts no thread in a child of a process with
    // threads.
    {"ForkedChildTracesThenDeletesTheInherited",
     [](const std::string &directory) {
       std::string reference = directory + "/reference.vcd";
       {
         TracedModel alone(smallTraceModel(), traceArgs(reference).c_str());
         alone.initialized();
         runSteps(alone, 1, 40);
       }
       std::string path = directory + "/parent.vcd";
       TracedModel model(smallTraceModel(), traceArgs(path).c_str());
       model.initialized();
       runSteps(model, 1, 20);
       pid_t child = fork();
       if (child == 0) {
         alarm(20);
         std::string own = directory + "/child.vcd";
         {
           TracedModel childModel(smallTraceModel(), traceArgs(own).c_str());
           childModel.initialized();
           runSteps(childModel, 1, 20);
           model.remove();
           runSteps(childModel, 20, 40);
         }
         _exit(readWholeFile(own) == readWholeFile(reference) ? 0 : 4);
       }
       int status = 0;
       waitpid(child, &status, 0);
       if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
         return 3;
       runSteps(model, 20, 40);
       model.remove();
       return readWholeFile(path) == readWholeFile(reference) ? 0 : 5;
     },
     "", Ending::Clean},
#endif

    // The fill count the model keeps.
    {"FillAboveTheCapacityAtAStep",
     [](const std::string &directory) {
       TracedModel model(smallTraceModel(),
                         traceArgs(directory + "/t.vcd").c_str());
       model.initialized();
       model.header->traceBufferSize = 5;
       model.eval();
       return 0;
     },
     fatal("Trace buffer size exceeds capacity"), Ending::Abort},
    {"FillAboveTheCapacityAtAStepWithoutATrace",
     [](const std::string &) {
       TracedModel model(smallTraceModel(), "");
       model.header->traceBufferSize = UINT32_MAX;
       model.eval();
       return 0;
     },
     fatal("Trace buffer size exceeds capacity"), Ending::Abort},

    // The host's checkpoints.
    {"SaveWithANullHeader",
     [](const std::string &directory) {
       return tavRuntimeSaveCheckpoint(nullptr, (directory + "/c").c_str(),
                                       nullptr, 0);
     },
     fatal("State pointer is null"), Ending::Abort},
    {"RestoreIntoABlockWithoutTheMagicNumber",
     [](const std::string &directory) {
       TavState foreign{};
       return tavRuntimeRestoreCheckpoint(&foreign, (directory + "/c").c_str(),
                                          nullptr, 0, nullptr);
     },
     fatal(MagicError), Ending::Abort},
    {"SaveOfHostBytesWithoutTheirData",
     [](const std::string &directory) {
       TavState *state = tavRuntimeAllocateInstance(&plainModelGlobal, "");
       return tavRuntimeSaveCheckpoint(state, (directory + "/c").c_str(),
                                       nullptr, 4);
     },
     fatal("Host state pointer is null"), Ending::Abort},
    {"RestoreOfHostBytesIntoNoBuffer",
     [](const std::string &directory) {
       TavState *state = tavRuntimeAllocateInstance(&plainModelGlobal, "");
       return tavRuntimeRestoreCheckpoint(state, (directory + "/c").c_str(),
                                          nullptr, 4, nullptr);
     },
     fatal("Host state pointer is null"), Ending::Abort},

    // The host's switch of the trace.
    {"SwitchWithANullHeader",
     [](const std::string &) {
       tavRuntimeSetTraceEnabled(nullptr, 0);
       return 0;
     },
     fatal("State pointer is null"), Ending::Abort},
    {"SwitchOfABlockWithoutTheMagicNumber",
     [](const std::string &) {
       TavState foreign{};
       tavRuntimeSetTraceEnabled(&foreign, 1);
       return 0;
     },
     fatal(MagicError), Ending::Abort},
    {"SwitchOffWithAFillAboveTheCapacity",
     [](const std::string &directory) {
       TracedModel model(smallTraceModel(),
                         traceArgs(directory + "/t.vcd").c_str());
       model.initialized();
       model.header->traceBufferSize = 5;
       tavRuntimeSetTraceEnabled(model.header, 0);
       return 0;
     },
     fatal("Trace buffer size exceeds capacity"), Ending::Abort},
    {"SwitchAfterTheModelWrotePastTheCapacity",
     [](const std::string &directory) {
       TracedModel model(smallTraceModel(),
                         traceArgs(directory + "/t.vcd").c_str());
       model.initialized();
       model.buffer[4] = 0;
       tavRuntimeSetTraceEnabled(model.header, 0);
       return 0;
     },
     fatal("Trace buffer sentinel overwritten"), Ending::Abort},

    {"SwitchOfAModelWithoutInstrumentation",
     [](const std::string &) {
       TavState *state = tavRuntimeAllocateInstance(&plainModelGlobal, "vcd");
       tavRuntimeSetTraceEnabled(state, 0);
       tavRuntimeSetTraceEnabled(state, 1);
       tavRuntimeDeleteInstance(state);
       return 0;
     },
     "[TavRuntime] WARNING: Tracing has been requested but model \"m\" "
     "contains no instrumentation. No trace will be produced.\n\t\tMake sure "
     "to compile the model with tracing enabled and that it contains "
     "observed signals.\n",
     Ending::Clean},

    // The host's cut of the trace into pieces.
    {"SplitWithANullHeader",
     [](const std::string &) {
       tavRuntimeSplitTrace(nullptr, nullptr);
       return 0;
     },
     fatal("State pointer is null"), Ending::Abort},
    {"SplitOfABlockWithoutTheMagicNumber",
     [](const std::string &) {
       TavState foreign{};
       tavRuntimeSplitTrace(&foreign, "x.vcd");
       return 0;
     },
     fatal(MagicError), Ending::Abort},
    {"SplitWithAFillAboveTheCapacity",
     [](const std::string &directory) {
       TracedModel model(smallTraceModel(),
                         traceArgs(directory + "/t.vcd").c_str());
       model.initialized();
       model.header->traceBufferSize = 5;
       tavRuntimeSplitTrace(model.header, nullptr);
       return 0;
     },
     fatal("Trace buffer size exceeds capacity"), Ending::Abort},
    {"SplitAfterTheModelWrotePastTheCapacity",
     [](const std::string &directory) {
       TracedModel model(smallTraceModel(),
                         traceArgs(directory + "/t.vcd").c_str());
       model.initialized();
       model.buffer[4] = 0;
       tavRuntimeSplitTrace(model.header, nullptr);
       return 0;
     },
     fatal("Trace buffer sentinel overwritten"), Ending::Abort},
};

class HostileInput : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, MessageAndEnding) {
  const HostileCase &row = GetParam();
  ScratchDirectory scratch;
  ChildResult result = runInChild([&] { return row.input(scratch.path); });
  EXPECT_EQ(result.err, row.err);
  if (row.outLinesInAnyOrder)
    EXPECT_EQ(sortedLines(result.out), sortedLines(row.out));
  else
    EXPECT_EQ(result.out, row.out);
  switch (row.ending) {
  case Ending::Clean:
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 0);
    break;
  case Ending::Abort:
    EXPECT_EQ(result.signal, SIGABRT);
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileInput,
                         testing::ValuesIn(HostileCasesGlobal),
                         [](const testing::TestParamInfo<HostileCase> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
