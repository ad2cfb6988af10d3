//===- FuzzVCDEncoder.h - The VCD writer driven by a fuzzer -----*- C++ -*-===//
//
// The fuzzers call the writer's hooks one after another on their own thread,
// as the base would across its two threads, with a state block allocated to
// exactly the model's size.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_FUZZ_FUZZVCDENCODER_H
#define QUORV_TAV_FUZZ_FUZZVCDENCODER_H

#include "ExposedVCDTraceEncoder.h"
#include "TraceModelDescription.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

namespace quorv::fuzz {

using FuzzVCDEncoder = test::ExposedVCDTraceEncoder;

/// A zero-filled header and storage of exactly the model's size.
class FuzzState {
public:
  explicit FuzzState(const test::TraceModelDescription &model)
      : words(new uint64_t[4 + (model.info.numStateBytes + 7) / 8]()) {}
  TavState *header() { return reinterpret_cast<TavState *>(words.get()); }

private:
  std::unique_ptr<uint64_t[]> words;
};

/// A trace file of this process on a memory file system.
inline std::string scratchTracePath(const char *fuzzer) {
  return "/dev/shm/" + std::string(fuzzer) + "-" + std::to_string(getpid()) +
         ".vcd";
}

inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Ends the run with a message that names the broken property.
[[noreturn]] inline void fail(const char *fuzzer, const std::string &what) {
  std::fprintf(stderr, "%s: %s\n", fuzzer, what.c_str());
  std::abort();
}

} // namespace quorv::fuzz

#endif
