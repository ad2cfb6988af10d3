//===- HostileInputE2ETest.cpp - Careless hosts and buggy models ----------===//
//
// Each row drives the shared library the way a careless host or a buggy model
// compiler would, in a fresh child process, and states exactly what the
// process prints on standard error and how it ends. The sanitizer builds run
// the same rows: none of them may read outside a block or a table.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "quorv/TavRuntime.h"

#include "gtest/gtest.h"

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>

using quorv::test::ChildResult;
using quorv::test::runInChild;

namespace {

const TavRuntimeAPICallbacks &callbacks() {
  return *quorv::tav::runtime::getTavRuntimeAPICallbacks();
}

enum class Ending { Clean, Abort };

struct HostileCase {
  const char *name;
  std::function<void()> input;
  std::string err;
  Ending ending;
};

std::string fatal(const std::string &message) {
  return "[TavRuntime] Internal Error: " + message + "\n";
}

const TavRuntimeModelInfo plainModelGlobal{TAV_RUNTIME_API_VERSION, 16, "m",
                                           nullptr};

const char *const MagicError = "Incorrect magic number for state";

const HostileCase HostileCasesGlobal[] = {
    {"DeleteTwice",
     [] {
       // A live instance beside the deleted one, whose block may take the
       // freed block's place.
       TavState *other = tavRuntimeAllocateInstance(&plainModelGlobal, "");
       TavState *state = tavRuntimeAllocateInstance(&plainModelGlobal, "");
       tavRuntimeDeleteInstance(state);
       tavRuntimeDeleteInstance(state);
       tavRuntimeDeleteInstance(other);
     },
     fatal(MagicError), Ending::Abort},
    {"DeleteTwiceThroughCallbacks",
     [] {
       void *storage = callbacks().allocInstance(&plainModelGlobal, "");
       callbacks().deleteInstance(storage);
       callbacks().deleteInstance(storage);
     },
     fatal(MagicError), Ending::Abort},
    {"DeleteOfAReusedAddressTakesTheNewInstance",
     [] {
       // Deleting what lives at an address now is sound, whichever block
       // lived there before.
       for (int i = 0; i < 100; ++i)
         tavRuntimeDeleteInstance(
             tavRuntimeAllocateInstance(&plainModelGlobal, ""));
     },
     "", Ending::Clean},
};

class HostileInput : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, MessageAndEnding) {
  const HostileCase &row = GetParam();
  ChildResult result = runInChild(row.input);
  EXPECT_EQ(result.err, row.err);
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
