//===- VCDHierarchyTest.cpp - Scope and variable declarations -------------===//

#include "VCDTestEncoder.h"

#include "gtest/gtest.h"

#include <string>
#include <vector>

using namespace quorv::test;

namespace {

/// The lines from the model's scope line to its scope end.
std::string scopeSection(const std::string &file) {
  // The timescale line comes directly before the model's scope and `$enddefinitions` directly
  // after it, so these two lines bound the section and the rest of the header plays no part in the
  // comparison.
  const std::string start = "$timescale 1fs $end\n";
  size_t begin = file.find(start);
  size_t end = file.find("$enddefinitions $end\n");
  // With a marker missing the whole text is handed back, so the failed comparison shows what came
  // instead, such as the "<not opened>" of `encodeToFile`.
  if (begin == std::string::npos || end == std::string::npos)
    return "<no header in: " + file + ">";
  begin += start.size();
  return file.substr(begin, end - begin);
}

// Gives what `scopeSection` cuts out for a model named m, so the scope and upscope lines of m
// itself are still around the declarations.
std::string declarationsOf(std::vector<TapSpec> taps) {
  TraceModelDescription model("m", std::move(taps), 16);
  return scopeSection(writeHeaderOnly(model));
}

TEST(VCDHierarchy, WorkedExamplesMatchGoldenFiles) {
  // The taps are given in the reverse of their names' byte order (z, a/y, a/b/x), so output in tap
  // order could not pass for sorted output.
  TraceModelDescription singleNames(
      "top", {{{"z"}, 1}, {{"a/y"}, 4}, {{"a/b/x"}, 16}}, 16);
  EXPECT_EQ(scopeSection(writeHeaderOnly(singleNames)),
            readWholeFile(QUORV_TAV_VCD_GOLDEN_DIR "/scopes-single-names.vcd"));

  // Tap 1 is observed under two names and shares its code between them.
  TraceModelDescription severalNames(
      "dut",
      {{{"clk"}, 1}, {{"core/alu/out", "core/result"}, 8}, {{"core/alu/a"}, 8}},
      16);
  EXPECT_EQ(
      scopeSection(writeHeaderOnly(severalNames)),
      readWholeFile(QUORV_TAV_VCD_GOLDEN_DIR "/scopes-several-names.vcd"));
}

// Lines are sorted by the bytes of the full name, while a code follows from the tap's index (0 is
// `!`, 1 is `"`, 2 is `#`, 3 is `$`), so codes may appear out of order. In the case of empty
// pieces the empty name is tap 3 but sorts first, which puts `$` on the first line. A scope is
// kept open only while the raw piece stays the same: "a b" and "a_b" are both shown as a_b, yet
// each opens a scope of its own.
TEST(VCDHierarchy, EdgeCases) {
  struct Case {
    const char *what;
    std::vector<TapSpec> taps;
    // Only the lines inside the model's scope, indented by one space for each scope around them;
    // those directly in m therefore start with one space.
    std::string declarations;
  };
  const Case cases[] = {
      {"no taps", {}, ""},
      {"empty pieces: leading, trailing, doubled slash and the empty name",
       {{{"a/"}, 1}, {{"/x"}, 1}, {{"a//b"}, 1}, {{""}, 1}},
       " $var wire 1 $ <EMPTY> $end\n"
       " $scope module <EMPTY> $end\n"
       "  $var wire 1 \" x $end\n"
       " $upscope $end\n"
       " $scope module a $end\n"
       "  $var wire 1 ! <EMPTY> $end\n"
       "  $scope module <EMPTY> $end\n"
       "   $var wire 1 # b $end\n"
       "  $upscope $end\n"
       " $upscope $end\n"},
      {"a variable beside a scope of the same name",
       {{{"a/b"}, 1}, {{"a"}, 1}},
       " $var wire 1 \" a $end\n"
       " $scope module a $end\n"
       "  $var wire 1 ! b $end\n"
       " $upscope $end\n"},
      {"'/' sorts by its byte value: a.b, a/b, a0",
       {{{"a0"}, 1}, {{"a/b"}, 1}, {{"a.b"}, 1}},
       " $var wire 1 # a.b $end\n"
       " $scope module a $end\n"
       "  $var wire 1 \" b $end\n"
       " $upscope $end\n"
       " $var wire 1 ! a0 $end\n"},
      {"scopes compare raw bytes, not shown names",
       {{{"a_b/y"}, 1}, {{"a b/x"}, 1}},
       " $scope module a_b $end\n"
       "  $var wire 1 \" x $end\n"
       " $upscope $end\n"
       " $scope module a_b $end\n"
       "  $var wire 1 ! y $end\n"
       " $upscope $end\n"},
      {"unprintable bytes dropped; a piece with nothing left is <EMPTY>",
       {{{"c\tl\x80k"}, 1},
        {{"\x01\xff/v"}, 1},
        {{"\x02/w"}, 1},
        {{"\x7f"}, 1}},
       " $scope module <EMPTY> $end\n"
       "  $var wire 1 \" v $end\n"
       " $upscope $end\n"
       " $scope module <EMPTY> $end\n"
       "  $var wire 1 # w $end\n"
       " $upscope $end\n"
       " $var wire 1 ! clk $end\n"
       " $var wire 1 $ <EMPTY> $end\n"},
      {"widths in decimal, 0 included",
       {{{"zero"}, 0}, {{"wide"}, 100}, {{"word"}, 64}},
       " $var wire 100 \" wide $end\n"
       " $var wire 64 # word $end\n"
       " $var wire 0 ! zero $end\n"},
      {"scopes changed between names; the last name three scopes deep",
       {{{"z/y/x/w"}, 1}, {{"a/b/x"}, 1}, {{"c/y"}, 1}},
       " $scope module a $end\n"
       "  $scope module b $end\n"
       "   $var wire 1 \" x $end\n"
       "  $upscope $end\n"
       " $upscope $end\n"
       " $scope module c $end\n"
       "  $var wire 1 # y $end\n"
       " $upscope $end\n"
       " $scope module z $end\n"
       "  $scope module y $end\n"
       "   $scope module x $end\n"
       "    $var wire 1 ! w $end\n"
       "   $upscope $end\n"
       "  $upscope $end\n"
       " $upscope $end\n"},
      {"several names per tap share a code; equal names stay in tap order",
       {{{"q", "s/q"}, 1}, {{"dup"}, 1}, {{"dup"}, 1}, {{"s/r", "b"}, 1}},
       " $var wire 1 $ b $end\n"
       " $var wire 1 \" dup $end\n"
       " $var wire 1 # dup $end\n"
       " $var wire 1 ! q $end\n"
       " $scope module s $end\n"
       "  $var wire 1 ! q $end\n"
       "  $var wire 1 $ r $end\n"
       " $upscope $end\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The model's scope is written even with no taps, where these two lines are the whole section.
    EXPECT_EQ(declarationsOf(c.taps),
              "$scope module m $end\n" + c.declarations + "$upscope $end\n");
  }
}

// A space becomes an underscore and unprintable bytes are dropped, as in a piece of a tap name,
// but the model name is not split at slashes: "a/b.c" stays one scope. A null name is told apart
// from an empty one.
TEST(VCDHierarchy, ModelScopeShowsTheNameLikeAPiece) {
  struct Case {
    // A plain pointer, so that a null name can be a case too.
    const char *modelName;
    std::string shown;
  };
  const Case cases[] = {
      {"top", "top"},       {"my core", "my_core"},  {"a/b.c", "a/b.c"},
      {"t\top\x80", "top"}, {"\x01\x02", "<EMPTY>"}, {"", "<EMPTY>"},
      {nullptr, "<NULL>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shown);
    TraceModelDescription model(c.modelName, {{{"s"}, 1}}, 16);
    // Compares the whole file: after the header come the initial 0 of tap 0 and the closing time,
    // which `writeHeaderOnly` sets to 0.
    EXPECT_EQ(writeHeaderOnly(model),
              vcdHeader(c.shown, " $var wire 1 ! s $end\n") + "0!\n#0\n");
  }
}

} // namespace
