//===- ExampleHost.cpp - A testbench that runs a traced model -------------===//
//
// The host's side of a simulation: create an instance of the model, let the
// model set up its state, announce that, run the evaluation steps with the
// runtime's hook after each, ask the runtime what became of the trace, and
// delete the instance, which finishes the trace file. Start from this file
// to write a host for a compiled model.
//
// Usage: tav-example-host [--cycles N] [--args STRING] [--version] [--help]
//
// Exit status: 0 when the run went as asked, 1 when a requested trace was
// not produced or is incomplete, 2 for a bad command line.
//
//===----------------------------------------------------------------------===//

#include "CounterModel.h"
#include "quorv/TavRuntime.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

/// More cycles than anyone waits for, yet far from overflowing the time
/// word: 10^9 cycles are 10^13 fs.
constexpr uint64_t MaxCycles = 1000000000;

/// One line of the argument keys' listing: the key (and its value) in a
/// column of its own, then the help, whose later lines line up under its
/// first.
void printKey(std::FILE *out, const std::string &key, const char *help) {
  const int Indent = 20, Column = 17;
  std::fprintf(out, "%*s%-*s", Indent, "", Column, key.c_str());
  // A key too long for its column gets the help on the lines below it.
  if (key.size() >= size_t(Column))
    std::fprintf(out, "\n%*s", Indent + Column, "");
  for (const char *c = help; *c; ++c) {
    std::fputc(*c, out);
    if (*c == '\n')
      std::fprintf(out, "%*s", Indent + Column, "");
  }
  std::fputc('\n', out);
}

void printUsage(std::FILE *out) {
  std::fputs(
      "Usage: tav-example-host [--cycles N] [--args STRING] [--version] "
      "[--help]\n"
      "Runs the example counter model for N clock cycles (default 5000).\n"
      "  --cycles N      number of clock cycles, two evaluation steps each;\n"
      "                  a whole number from 0 to 1000000000\n"
      "  --args STRING   runtime argument string (default \"vcd\"): keys\n"
      "                  separated by ';', each alone or as key=value:\n",
      out);
  // The runtime's own list of the keys it reads, which its parser reads as
  // well. A host for a compiled model would list the keys it passes on.
#define ARGUMENT_KEY(KEY, VALUE, HELP)                                         \
  printKey(out, *VALUE ? std::string(KEY "=" VALUE) : std::string(KEY), HELP);
#include "runtime/ArgumentKeys.def"
  std::fputs(
      "                  e.g. \"vcd;debug\" or \"vcd;traceFile=out.vcd\"\n"
      "  --version       show the version of this host and of the runtime's\n"
      "                  model interface\n"
      "  --help          show this text\n"
      "Exit status: 0 when the run went as asked, 1 when a requested trace\n"
      "was not produced or is incomplete, 2 for a bad command line.\n",
      out);
}

/// Digits only: no sign, no blanks, no base prefix, and at most MaxCycles.
bool parseCycles(const char *text, uint64_t &cycles) {
  if (*text == '\0')
    return false;
  uint64_t value = 0;
  for (const char *c = text; *c; ++c) {
    if (*c < '0' || *c > '9')
      return false;
    value = value * 10 + uint64_t(*c - '0');
    if (value > MaxCycles)
      return false;
  }
  cycles = value;
  return true;
}

int usageError(const std::string &message) {
  std::fprintf(stderr, "tav-example-host: %s\n", message.c_str());
  std::fputs("Try 'tav-example-host --help'.\n", stderr);
  return 2;
}

const char *formatName(uint32_t format) {
  return format == TavTraceFormatFST    ? "FST"
         : format == TavTraceFormatSAIF ? "SAIF"
                                        : "VCD";
}

} // namespace

int main(int argc, char **argv) {
  uint64_t cycles = 5000;
  std::string args = "vcd";
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--help") {
      printUsage(stdout);
      return 0;
    }
    if (option == "--version") {
      std::printf("tav-example-host %s, runtime model API version %llu\n",
                  QUORV_TAV_VERSION,
                  static_cast<unsigned long long>(tavRuntimeGetAPIVersion()));
      return 0;
    }
    if (option != "--cycles" && option != "--args")
      return usageError("unknown argument \"" + option + "\"");
    if (i + 1 == argc)
      return usageError(option + " needs a value");
    const char *value = argv[++i];
    if (option == "--args")
      args = value;
    else if (!parseCycles(value, cycles))
      return usageError("--cycles takes a whole number from 0 to " +
                        std::to_string(MaxCycles) + ", not \"" + value + "\"");
  }

  // Allocation parses the argument string and, for an instrumented model,
  // lends it its first trace buffer. The state block starts zero-filled.
  TavState *header =
      tavRuntimeAllocateInstance(&counter::modelInfo, args.c_str());
  auto &storage = *reinterpret_cast<counter::Storage *>(
      reinterpret_cast<char *>(header) + sizeof(TavState));

  counter::initialize(storage);
  // Tracing starts here: the runtime opens the file and writes every
  // signal's value as it stands now.
  tavRuntimeOnInitialized(header);

  for (uint64_t step = 0; step < 2 * cycles; ++step) {
    counter::eval(storage);
    // After every step, with the time word and the buffer fill up to date:
    // the runtime ties the records written so far to this step's time.
    tavRuntimeOnEval(header);
  }
  uint64_t endTime = storage.time;

  // The runtime knows what became of the trace; the flush first gets every
  // step to the file, so that a write that fails now is seen now. The texts
  // of the status belong to the instance and go with it.
  tavRuntimeFlushTrace(header);
  TavTraceStatus status;
  tavRuntimeGetTraceStatus(header, &status);
  std::string path = status.path ? status.path : "";
  std::string reason = status.reason ? status.reason : "";

  // Deletion hands over the last, partly filled buffer, waits until the
  // trace worker has written everything, adds the final time and closes the
  // file. The header and the storage are gone afterwards.
  tavRuntimeDeleteInstance(header);

  // What the model printed waits in the runtime's own buffer when standard
  // output is a file or a pipe; written out now, it comes before the host's
  // lines instead of after them at exit.
  tavRuntimeFlushOutput();
  std::printf("Simulated %llu cycles of model \"%s\" up to %llu fs.\n",
              static_cast<unsigned long long>(cycles),
              counter::modelInfo.modelName,
              static_cast<unsigned long long>(endTime));
  const char *format = formatName(status.format);
  switch (status.state) {
  case TavTraceNotRequested:
    std::printf("No trace requested: add \"vcd\" or \"fst\" to --args for a "
                "trace file.\n");
    return 0;
  case TavTraceWriting:
    std::printf("%s trace: %s\n", format, path.c_str());
    return 0;
  case TavTraceNotInstrumented:
    std::fprintf(stderr,
                 "tav-example-host: no %s trace: the model carries no trace "
                 "instrumentation.\n",
                 format);
    return 1;
  case TavTraceFormatNotBuilt:
    std::fprintf(stderr,
                 "tav-example-host: no %s trace: this runtime is built "
                 "without %s output.\n",
                 format, format);
    return 1;
  case TavTraceInvalidArguments:
    std::fprintf(stderr, "tav-example-host: no %s trace: %s.\n", format,
                 reason.c_str());
    return 1;
  case TavTraceOpenFailed:
    std::fprintf(stderr,
                 "tav-example-host: no %s trace: could not open \"%s\": %s.\n",
                 format, path.c_str(), reason.c_str());
    return 1;
  case TavTraceWriteFailed:
    std::fprintf(stderr,
                 "tav-example-host: the %s trace \"%s\" is incomplete: %s.\n",
                 format, path.c_str(), reason.c_str());
    return 1;
  default:
    std::fprintf(stderr, "tav-example-host: the %s trace is in state %u.\n",
                 format, status.state);
    return 1;
  }
}
