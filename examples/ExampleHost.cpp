//===- ExampleHost.cpp - A testbench that runs a traced model -------------===//
//
// The host's side of a simulation: create an instance of the model, let the
// model set up its state, announce that, run the evaluation steps with the
// runtime's hook after each, and delete the instance, which finishes the
// trace file. Start from this file to write a host for a compiled model.
//
// Usage: tav-example-host [--cycles N] [--args STRING] [--help]
//
//===----------------------------------------------------------------------===//

#include "CounterModel.h"
#include "quorv/TavRuntime.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace {

void printUsage(std::FILE *out) {
  std::fputs(
      "Usage: tav-example-host [--cycles N] [--args STRING] [--help]\n"
      "Runs the example counter model for N clock cycles (default 5000).\n"
      "  --cycles N      number of clock cycles, two evaluation steps each\n"
      "  --args STRING   runtime argument string (default \"vcd\"), e.g.\n"
      "                  \"vcd;debug\" or \"vcd;traceFile=out.vcd\"\n"
      "  --help          show this text\n",
      out);
}

/// Looks `key` up in an argument string, for the plain `key` and
/// `key=value` forms: enough to tell the user where the trace went. The
/// runtime's own parser also takes quoted values.
std::optional<std::string> findArgument(const std::string &args,
                                        const std::string &key) {
  for (size_t start = 0; start <= args.size();) {
    size_t end = std::min(args.find(';', start), args.size());
    std::string argument = args.substr(start, end - start);
    if (argument == key)
      return std::string();
    if (argument.compare(0, key.size() + 1, key + "=") == 0)
      return argument.substr(key.size() + 1);
    start = end + 1;
  }
  return std::nullopt;
}

} // namespace

int main(int argc, char **argv) {
  uint64_t cycles = 5000;
  std::string args = "vcd";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help")) {
      printUsage(stdout);
      return 0;
    }
    if (!std::strcmp(argv[i], "--cycles") && i + 1 < argc) {
      char *end = nullptr;
      cycles = std::strtoull(argv[++i], &end, 10);
      if (*end == '\0')
        continue;
    } else if (!std::strcmp(argv[i], "--args") && i + 1 < argc) {
      args = argv[++i];
      continue;
    }
    std::fprintf(stderr, "tav-example-host: bad argument \"%s\"\n", argv[i]);
    printUsage(stderr);
    return 2;
  }

  // The default trace file is named after the model and the instance ID in
  // the working directory of this moment. IDs count the instances of the
  // whole process from 0, so this first instance has ID 0.
  // "fst" would win over "vcd", and this runtime writes no FST files.
  bool tracing = findArgument(args, "vcd") && !findArgument(args, "fst");
  std::string traceFile = findArgument(args, "traceFile").value_or("");
  if (traceFile.empty())
    traceFile = (std::filesystem::current_path() /
                 (std::string(counter::modelInfo.modelName) + "_0.vcd"))
                    .string();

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

  // Deletion hands over the last, partly filled buffer, waits until the
  // trace worker has written everything, adds the final time and closes the
  // file. The header and the storage are gone afterwards.
  tavRuntimeDeleteInstance(header);

  std::printf("Simulated %llu cycles of model \"%s\" up to %llu fs.\n",
              static_cast<unsigned long long>(cycles),
              counter::modelInfo.modelName,
              static_cast<unsigned long long>(endTime));
  if (!tracing)
    std::printf("No trace requested: add \"vcd\" to --args for a VCD file.\n");
  else if (std::filesystem::exists(traceFile))
    std::printf("VCD trace: %s\n", traceFile.c_str());
  else
    std::printf("No VCD trace: the runtime could not open %s.\n",
                traceFile.c_str());
  return 0;
}
