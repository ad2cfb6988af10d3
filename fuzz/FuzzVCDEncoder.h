//===- FuzzVCDEncoder.h - The VCD writer driven by a fuzzer -----*- C++ -*-===//
//
// The fuzzers call the writer's hooks one after another on their own thread,
// as the base would across its two threads, with a state block allocated to
// exactly the model's size (StateBlock.h).
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_FUZZ_FUZZVCDENCODER_H
#define QUORV_TAV_FUZZ_FUZZVCDENCODER_H

#include "ExposedVCDTraceEncoder.h"
#include "StateBlock.h"
#include "Text.h"
#include "TraceModelDescription.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace quorv::fuzz {

/// A trace file of this process on a memory file system.
inline std::string scratchTracePath(const char *fuzzer) {
  return "/dev/shm/" + std::string(fuzzer) + "-" + std::to_string(getpid()) +
         ".vcd";
}

/// Ends the run with a message that names the broken property.
[[noreturn]] inline void fail(const char *fuzzer, const std::string &what) {
  std::fprintf(stderr, "%s: %s\n", fuzzer, what.c_str());
  std::abort();
}

/// The VCD writer of `model` on a state block of its own, with its file
/// opened on a memory file system.
class FuzzedVCDFile {
public:
  FuzzedVCDFile(const char *fuzzer, const test::TraceModelDescription &model)
      : state(model), path(scratchTracePath(fuzzer)),
        encoder(&model.info, state.header(), path, false) {
    if (!encoder.initialize(state.header()))
      fail(fuzzer, "cannot open " + path);
  }

  /// Finalises the file and returns what it holds.
  std::string finish() {
    encoder.finalize(state.header());
    return test::readWholeFile(path);
  }

  test::StateBlock state;
  std::string path;
  test::ExposedVCDTraceEncoder encoder;
};

} // namespace quorv::fuzz

#endif
