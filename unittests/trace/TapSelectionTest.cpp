//===- TapSelectionTest.cpp - Scope patterns and depth over tap names -----===//

#include "trace/TapSelection.h"
#include "trace/SignalHierarchy.h"

#include "TraceModelDescription.h"

#include "gtest/gtest.h"

#include <string>
#include <vector>

using namespace quorv::tav::runtime::impl;
using quorv::test::TraceModelDescription;

namespace {

TEST(ScopePattern, PatternsAgainstNames) {
  struct Case {
    const char *pattern;
    const char *name;
    bool selected;
  };
  // Names are compared piece by piece, split at "/". Whatever follows the pieces a pattern has
  // matched is free, so "core" selects "core/alu/big" but not "corex/a".
  const Case cases[] = {
      // A pattern selects the whole name or its first pieces.
      {"core", "core", true},
      {"core", "core/count", true},
      {"core", "core/alu/big", true},
      {"core", "corex/a", false},
      {"core", "xcore", false},
      {"core", "top/core/a", false},
      {"core/count", "core", false},
      {"core/count", "core/count", true},
      {"core/count", "core/counter", false},
      // "*" stays within one piece and may match nothing.
      {"core/*/big", "core/alu/big", true},
      {"core/*/big", "core/alu/big/bit0", true},
      {"core/*/big", "core/big", false},
      {"core/*/big", "core/alu/x/big", false},
      {"c*re", "core", true},
      {"c*re", "cre", true},
      {"c*re", "co/re", false},
      {"*e*", "c/x", false},
      {"*", "", true},
      {"a*b*c", "axxbyyc/d", true},
      {"a*b*c", "axxbyy", false},
      {"a**b", "axyb", true},
      // "**" takes any number of whole pieces, none included.
      {"**/big", "big", true},
      {"**/big", "a/b/big", true},
      {"**/big", "a/bigger", false},
      {"**/big", "a/big/q", true},
      {"**", "x/y", true},
      {"core/**", "core", true},
      {"core/**/big", "core/big", true},
      {"core/**/big", "core/a/b/big", true},
      {"core/**/big", "core/a/b", false},
      {"a/**/b/**/c", "a/x/b/y/c", true},
      {"a/**/b/**/c", "a/c/b", false},
      {"**/b/**/b", "b/b", true},
      {"**/b/**/b", "a/b/a", false},
      // Raw bytes, empty pieces included; nothing is shown-name mangled.
      {"a//b", "a//b", true},
      {"*/x", "/x", true},
      {"a b", "a b/x", true},
      {"a_b", "a b/x", false},
      {"A", "a", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ScopePattern(c.pattern).selects(c.name), c.selected)
        << "pattern \"" << c.pattern << "\", name \"" << c.name << "\"";
}

// As a viewer shows the paths: below the model's own scope "soc", dotted,
// and a scope given with a trailing separator.
TEST(ScopePattern, PathsAsViewersShowThem) {
  struct Case {
    const char *pattern;
    const char *name;
    bool selected;
  };
  const Case cases[] = {
      {"soc/cpu", "cpu/core0/pc", true},
      {"soc/cpu", "soc/cpu", true},
      {"soc/cpu", "cpux/a", false},
      {"soc", "clk", true},
      {"soc/", "cpu/pc", true},
      {"soc/**/pc", "cpu/core0/pc", true},
      {"socx/cpu", "cpu/pc", false},
      {"so*/cpu", "cpu/pc", false},
      {"soc.cpu.core0", "cpu/core0/pc", true},
      {"cpu.core0", "cpu/core0/pc", true},
      {"cpu.core0", "cpu/core1/pc", false},
      // A dotted pattern also cuts the names at their dots.
      {"mem.bank0", "mem.bank0/data", true},
      {"mem.bank0", "mem/bank0.data", true},
      {"soc.cpu.*.pc", "cpu/core0/pc", true},
      // Without a dot in the pattern, a dot in a name is one of its bytes.
      {"mem", "mem.bank0", false},
      // A trailing separator: only what lies below the scope.
      {"cpu/core0/", "cpu/core0/pc", true},
      {"cpu/core0/", "cpu/core0", false},
      {"cpu/core0/", "cpu/core0/", true},
      {"cpu.core0.", "cpu/core0/pc", true},
      {"cpu.core0.", "cpu/core0", false},
      {"soc/cpu/", "cpu/pc", true},
      {"soc/cpu/", "cpu", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ScopePattern(c.pattern, "soc").selects(c.name), c.selected)
        << "pattern \"" << c.pattern << "\", name \"" << c.name << "\"";
  // A model holding a scope of its own name keeps it selectable.
  EXPECT_TRUE(ScopePattern("soc/x", "soc").selects("soc/x"));
  EXPECT_TRUE(ScopePattern("soc/x", "soc").selects("x"));
  // Without a model scope, nothing is taken off the front.
  EXPECT_FALSE(ScopePattern("soc/cpu").selects("cpu"));
}

TEST(ScopePattern, HostilePatternsStayPolynomial) {
  // Tried split by split, each pattern here would take 10^16 attempts or more
  // before it failed.
  std::string name = "a", pattern = "**";
  for (int i = 1; i < 64; ++i)
    name += "/a";
  for (int i = 0; i < 20; ++i)
    pattern += "/a/**";
  EXPECT_FALSE(ScopePattern(pattern + "/b").selects(name));
  // The same pattern with "/a" at its end matches, so the refusal above is due to the last piece
  // and not to the length.
  EXPECT_TRUE(ScopePattern(pattern + "/a").selects(name));

  // The same trap inside one piece, for "*": 20 letters to place among 2000.
  std::string piece(2000, 'a'), glob = "*";
  for (int i = 0; i < 20; ++i)
    glob += "a*";
  EXPECT_FALSE(ScopePattern(glob + "b").selects(piece));
  EXPECT_TRUE(ScopePattern(glob).selects(piece));
}

/// Taps and their names as the selection saw them: "+" before a traced tap,
/// "-" before an untraced one, and each name followed by "*" when declared.
std::string show(const TraceModelDescription &model,
                 const TapSelection &selection,
                 const std::vector<std::vector<std::string>> &names) {
  std::string text;
  uint64_t nameIndex = 0;
  for (size_t tap = 0; tap < model.numTaps(); ++tap) {
    text += selection.isTraced(tap) ? " +" : " -";
    // What a walk passes over: the tap's record, unless it is traced.
    if (const uint32_t *skipped = selection.skippedRecordWords()) {
      EXPECT_EQ(skipped[tap], selection.isTraced(tap)
                                  ? 0
                                  : 1 + (uint64_t(model.bits(tap)) + 63) / 64);
    } else {
      EXPECT_TRUE(selection.selectsEverything());
    }
    for (const std::string &name : names[tap])
      text += name + (selection.isDeclared(nameIndex++) ? "* " : " ");
  }
  return text;
}

TEST(TapSelection, TapsAndNamesByScopesAndDepth) {
  // The name lists are kept beside the model because show() prints from them. They number the
  // names 0 clk, 1 core/count, 2 core/alu/big, 3 dbg/big and 4 corex/a.
  const std::vector<std::vector<std::string>> names = {
      {"clk"}, {"core/count"}, {"core/alu/big", "dbg/big"}, {"corex/a"}};
  TraceModelDescription model(
      "m", {{names[0], 1}, {names[1], 8}, {names[2], 64}, {names[3], 2}}, 16);
  const TavModelTraceInfo &info = *model.info.traceInfo;
  struct Case {
    std::vector<std::string> patterns;
    std::optional<uint64_t> maxDepth;
    uint64_t numTraced;
    std::string shown;
  };
  // Depth counts the pieces of a name. At depth 2 "core/alu/big" has 3 and is left out, but its
  // tap is still traced through "dbg/big". With "core" added, "dbg/big" fails the scope and
  // "core/alu/big" the depth, so the tap drops out.
  const Case cases[] = {
      {{},
       std::nullopt,
       4,
       " +clk*  +core/count*  +core/alu/big* dbg/big* "
       " +corex/a* "},
      {{"core"},
       std::nullopt,
       2,
       " -clk  +core/count*  +core/alu/big* "
       "dbg/big  -corex/a "},
      // One chosen name is enough to trace a tap.
      {{"dbg"},
       std::nullopt,
       1,
       " -clk  -core/count  +core/alu/big dbg/big* "
       " -corex/a "},
      {{"clk", "**/big"},
       std::nullopt,
       2,
       " +clk*  -core/count  "
       "+core/alu/big* dbg/big*  -corex/a "},
      {{}, 1, 1, " +clk*  -core/count  -core/alu/big dbg/big  -corex/a "},
      {{}, 2, 4, " +clk*  +core/count*  +core/alu/big dbg/big*  +corex/a* "},
      // Both keys: a name must satisfy both.
      {{"core"},
       2,
       1,
       " -clk  +core/count*  -core/alu/big dbg/big  "
       "-corex/a "},
      {{"nothing"},
       std::nullopt,
       0,
       " -clk  -core/count  -core/alu/big "
       "dbg/big  -corex/a "},
  };
  for (const Case &c : cases) {
    TapSelection selection(info, c.patterns, c.maxDepth);
    // Only the absence of both keys counts as selecting everything; depth 2 still traces all 4
    // taps, yet it is a filter.
    EXPECT_EQ(selection.selectsEverything(), c.patterns.empty() && !c.maxDepth);
    EXPECT_EQ(selection.numTaps(), 4u);
    EXPECT_EQ(selection.numTracedTaps(), c.numTraced);
    EXPECT_EQ(show(model, selection, names), c.shown)
        << "first pattern \"" << (c.patterns.empty() ? "" : c.patterns[0])
        << "\", depth " << c.maxDepth.value_or(0);
  }
}

TEST(TapSelection, PatternsThatSelectNothingAreTold) {
  TraceModelDescription model(
      "soc", {{{"clk"}, 1}, {{"cpu/core0/pc"}, 8}, {{"cpu/core1/pc"}, 8}}, 16);
  const TavModelTraceInfo &info = *model.info.traceInfo;
  struct Case {
    std::vector<std::string> patterns;
    std::optional<uint64_t> maxDepth;
    std::vector<bool> selectsAny;
    uint64_t numTraced;
  };
  const Case cases[] = {
      {{"soc/cpu", "cpu/core2", "clk"}, std::nullopt, {true, false, true}, 3},
      {{"soc.cpu.core1", "x"}, std::nullopt, {true, false}, 1},
      {{"x", "soc/x"}, std::nullopt, {false, false}, 0},
      // Told apart from the depth: the pattern selects, the depth drops it.
      {{"cpu", "clk"}, 1, {true, true}, 1},
  };
  for (const Case &c : cases) {
    TapSelection selection(info, c.patterns, c.maxDepth, "soc");
    std::vector<bool> selectsAny;
    for (size_t index = 0; index < c.patterns.size(); ++index)
      selectsAny.push_back(selection.patternSelectsAny(index));
    EXPECT_EQ(selectsAny, c.selectsAny) << "first pattern " << c.patterns[0];
    EXPECT_EQ(selection.numTracedTaps(), c.numTraced);
  }
}

/// The walk's visits as text: "(piece" opens, ")" closes, "tap:leaf" is a
/// variable.
class RecordingVisitor : public SignalHierarchyVisitor {
public:
  // The callbacks append to one string, so it records the order and nesting of the visits as well
  // as their content.
  void openScope(llvm::StringRef piece, size_t) override {
    text += "(" + piece.str() + " ";
  }
  void closeScope(size_t) override { text += ") "; }
  void variable(uint64_t tapIndex, llvm::StringRef leaf, size_t) override {
    text += std::to_string(tapIndex) + ":" + leaf.str() + " ";
  }
  std::string text;
};

TEST(TapSelection, WalkDeclaresOnlyChosenNamesAndNoEmptyScopes) {
  TraceModelDescription model(
      "m",
      {{{"a/b/x"}, 1}, {{"a/y", "c/d/alias"}, 4}, {{"c/z"}, 1}, {{"top"}, 1}},
      16);
  const TavModelTraceInfo &info = *model.info.traceInfo;

  RecordingVisitor full;
  // Tap 1 has two names and is visited under each, as y in "a" and as alias in "c/d".
  walkSignalHierarchy(info, full);
  EXPECT_EQ(full.text, "(a (b 0:x ) 1:y ) (c (d 1:alias ) 2:z ) 3:top ");

  TapSelection selection(info, {"a/y", "top"}, std::nullopt);
  RecordingVisitor chosen;
  // The filter is asked by name index, not tap index: "a/y" is 1 and "top" is 4. Tap 1 is traced,
  // yet its name "c/d/alias" isn't chosen, so "c" and "d" have nothing to declare and are not
  // opened, and neither is "b".
  walkSignalHierarchy(info, chosen, [&](uint64_t nameIndex) {
    return selection.isDeclared(nameIndex);
  });
  EXPECT_EQ(chosen.text, "(a 1:y ) 3:top ");
}

} // namespace
