//===- TraceFileTest.cpp - Open, claim and cut back a trace file ----------===//

#include "trace/TraceFile.h"
#include "ChildProcess.h"
#include "ExpectedVCD.h"
#include "ExposedVCDTraceEncoder.h"
#include "ScratchDirectory.h"
#include "StateBlock.h"
#include "Text.h"
#include "TraceModelDescription.h"

#include "gtest/gtest.h"

#include <fstream>
#include <string>

using namespace quorv::test;
using quorv::tav::runtime::impl::TraceFile;

namespace {

/// The other trace of a race, which opens the path while the first one
/// stands between its open and its claim.
struct Rival {
  ExposedVCDTraceEncoder *encoder;
  TavState *state;
  bool ran = false;
  bool initialized = false;
};
Rival *rivalGlobal = nullptr;

void rivalOpensInBetween(const std::string &) {
  if (!rivalGlobal || rivalGlobal->ran)
    return;
  rivalGlobal->ran = true;
  rivalGlobal->initialized =
      rivalGlobal->encoder->initialize(rivalGlobal->state);
}

void writeFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Two traces open the same new path at once: the one that opened first is
// held between its open and its claim while the other opens, claims and
// writes its header. The first is then refused, and the file holds the
// other's header byte for byte, and its whole trace once it ends.
TEST(TraceFileClaim, RaceForANewPathLeavesTheWinnersFile) {
  ScratchDirectory dir;
  std::string path = dir.file("raced.vcd");
  TraceModelDescription model("top", {{{"clk"}, 1}, {{"count"}, 4}}, 64);
  ChildResult result = runInChild([&] {
    StateBlock loserState(model), winnerState(model);
    ExposedVCDTraceEncoder loser(&model.info, loserState.header(), path, false);
    ExposedVCDTraceEncoder winner(&model.info, winnerState.header(), path,
                                  false);
    loser.setOwnerID(3);
    winner.setOwnerID(7);
    Rival rival{&winner, winnerState.header()};
    rivalGlobal = &rival;
    TraceFile::betweenOpenAndClaimForTesting = rivalOpensInBetween;
    bool loserInitialized = loser.initialize(loserState.header());
    TraceFile::betweenOpenAndClaimForTesting = nullptr;
    if (!rival.ran || !rival.initialized || loserInitialized)
      return 3;
    writeFile(dir.file("at-refusal"), readWholeFile(path));
    loser.finalize(loserState.header());
    winner.finalize(winnerState.header());
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "[TavRuntime] WARNING: Trace file \"" + path +
                            "\" is already being written by instance ID 7. "
                            "No trace will be produced.\n");
  std::string header = vcdHeader("top", " $var wire 1 ! clk $end\n"
                                        " $var wire 4 \" count $end\n") +
                       "0!\nb0000 \"\n";
  EXPECT_EQ(readWholeFile(dir.file("at-refusal")), header);
  EXPECT_EQ(readWholeFile(path), header + "#0\n");
}

} // namespace
