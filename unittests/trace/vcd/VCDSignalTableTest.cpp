//===- VCDSignalTableTest.cpp - Identifier codes and the signal table -----===//

#include "trace/vcd/VCDSignalTable.h"
#include "VCDTestEncoder.h"

#include "gtest/gtest.h"

#include <cstdint>
#include <string>

using namespace quorv::test;
using quorv::tav::runtime::impl::VCDSignalId;

namespace {

// The digits run from `!` for 0 to `~` for 93, lowest first: 188 is 0 + 2 * 94, hence `!` and then
// `#`. The cases sit on both sides of each change of length up to three characters, and the
// largest index needs ten.
TEST(VCDSignalId, CodesAreBase94LeastSignificantDigitFirst) {
  struct Case {
    uint64_t index;
    std::string code;
  };
  const Case cases[] = {
      {0, "!"},          {2, "#"},
      {93, "~"},         {94, "!\""},
      {95, "\"\""},      {187, "~\""},
      {188, "!#"},       {94 * 94 - 1, "~~"},
      {94 * 94, "!!\""}, {UINT64_MAX, "hQqj-&?33A"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.index);
    VCDSignalId id(c.index);
    // Reads the array by `length` on its own, so that an error in `str()` cannot hide one in the
    // stored characters.
    EXPECT_EQ(std::string(id.characters, id.length), c.code);
    EXPECT_EQ(id.str(), c.code);
    // Value lines copy the whole array, so everything behind the code must
    // be the terminating zeros.
    for (size_t i = id.length; i < sizeof(id.characters); ++i)
      EXPECT_EQ(id.characters[i], '\0') << "at " << i;
  }
}

// The table is indexed by tap, so a tap of width 0 must keep its entry or those behind it would
// shift.
TEST(VCDSignalTable, OneEntryPerTapCopiedUnchanged) {
  ScratchDirectory dir;
  TraceModelDescription model(
      "m", {{{"a"}, 1}, {{"b"}, 0}, {{"c"}, 100}, {{"d"}, 64}}, 8);
  StateBlock state(model);
  ExposedVCDTraceEncoder encoder(&model.info, state.header(), dir.file("t.vcd"),
                                 false);
  encoder.initSignalTable();
  // Fatal on a mismatch, because the loop below indexes four entries.
  ASSERT_EQ(encoder.table().size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(encoder.table()[i].id.str(), VCDSignalId(i).str());
    EXPECT_EQ(encoder.table()[i].stateOffset, model.stateOffset(i));
    EXPECT_EQ(encoder.table()[i].numBits, model.bits(i));
  }
}

} // namespace
