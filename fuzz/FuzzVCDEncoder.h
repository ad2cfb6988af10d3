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
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace quorv::fuzz {

/// Ends the run with a message that names the broken property.
[[noreturn]] inline void fail(const char *fuzzer, const std::string &what) {
  std::fprintf(stderr, "%s: %s\n", fuzzer, what.c_str());
  std::abort();
}

/// The directory of this process's trace file, made at the first call below
/// $TMPDIR (by default /dev/shm, a memory file system) and removed with the
/// file when the process exits. A plain array, so that it outlives every
/// object destroyed at exit.
inline char scratchDirectoryPath[4096];

inline void removeScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(scratchDirectoryPath, ignored);
}

/// The trace file of this process, the same for every input.
inline std::string scratchTracePath(const char *fuzzer) {
  if (!*scratchDirectoryPath) {
    const char *parent = std::getenv("TMPDIR");
    std::string pattern = std::string(parent && *parent ? parent : "/dev/shm") +
                          "/tav-fuzz-XXXXXX";
    if (pattern.size() >= sizeof(scratchDirectoryPath) ||
        !mkdtemp(pattern.data()))
      fail(fuzzer, "cannot make a directory like " + pattern);
    std::memcpy(scratchDirectoryPath, pattern.c_str(), pattern.size() + 1);
    std::atexit(removeScratchDirectory);
  }
  return std::string(scratchDirectoryPath) + "/" + fuzzer + ".vcd";
}

/// The VCD writer of `model` on a state block of its own, with its file
/// opened in the scratch directory.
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
