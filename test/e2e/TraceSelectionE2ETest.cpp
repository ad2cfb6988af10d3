//===- TraceSelectionE2ETest.cpp - Scopes and depth of the names traced ---===//

#include "TraceControlScenario.h"

#include "gtest/gtest.h"

#include <cstdint>
#include <string>
#include <vector>

using namespace quorv::test;

namespace {

/// The VCD file's header of the control model with `declarations` in its
/// scope; up to and including "$enddefinitions $end".
std::string controlHeader(const std::string &declarations) {
  // The declarations come already indented, one space for a scope or signal directly below ctl and
  // one more for each level under it. Each line must end in a newline, because the closing
  // $upscope is appended straight behind the last one. An empty string gives a ctl scope that
  // opens and closes with nothing inside, the header expected of a VCD trace that selects no
  // signal.
  return "$version\n    Some cryptic TavRuntime magic\n$end\n"
         "$timescale 1fs $end\n"
         "$scope module ctl $end\n" +
         declarations + "$upscope $end\n$enddefinitions $end\n";
}

// One run of the table: the arguments that choose names and what must come of them. The
// declarations serve twice, as text to compare with a VCD header and as the source of the number
// of signals to expect.
struct ScopeCase {
  // Written without a leading ';', which the test puts in front; a case that sets two keys joins
  // them with ';' itself.
  std::string args;
  /// The declarations in the model's scope.
  std::string declarations;
  /// What the allocation warns, the "[TavRuntime] WARNING: " left out.
  std::vector<std::string> warnings = {};
};

/// The scope core of the control model, whole.
const std::string CoreDeclarations = " $scope module core $end\n"
                                     "  $scope module alu $end\n"
                                     "   $scope module deep $end\n"
                                     "    $var wire 100 ' big $end\n"
                                     "   $upscope $end\n"
                                     "   $var wire 65 $ wide $end\n"
                                     "   $var wire 64 # word $end\n"
                                     "  $upscope $end\n"
                                     "  $var wire 8 \" count $end\n"
                                     "  $var wire 0 % strobe $end\n"
                                     " $upscope $end\n";

/// Every name of the control model.
const std::string FullDeclarations = " $var wire 1 ! clk $end\n" +
                                     CoreDeclarations +
                                     " $scope module corex $end\n"
                                     "  $var wire 4 & a $end\n"
                                     " $upscope $end\n"
                                     " $scope module view $end\n"
                                     "  $var wire 8 \" count $end\n"
                                     " $upscope $end\n";

// Begins with a space because it follows a quoted key or pattern. When no pattern of the list
// selects a signal, a single warning names the key and ends in ": the trace holds no signal"; when
// at least one does, each fruitless pattern gets a warning of its own.
const std::string NothingOfCtl = " selects no traced signal of model \"ctl\"";

// Only the chosen names are declared, under the identifier codes of the
// full trace, and no scope that holds none of them; the values and changes
// are those of the taps traced, the records of the others skipped (the
// reader refuses a value of an undeclared code).
TEST(TraceScopes, ChosenNamesWithTheFullTracesWaveform) {
  // Identifier codes do not move up when names are left out: count keeps its code even where it is
  // the only signal. Depth is counted from the model's scope, not from the chosen one: with
  // "traceScopes=core;traceDepth=3", core/alu/word is the third level and stays, while
  // core/alu/deep/big is the fourth and goes. A plain name matches a whole path element, so "core"
  // does not bring in corex.
  const ScopeCase cases[] = {
      {"traceScopes=core", CoreDeclarations},
      {"traceScopes=core/*/word", " $scope module core $end\n"
                                  "  $scope module alu $end\n"
                                  "   $var wire 64 # word $end\n"
                                  "  $upscope $end\n"
                                  " $upscope $end\n"},
      {"traceScopes=**/count", " $scope module core $end\n"
                               "  $var wire 8 \" count $end\n"
                               " $upscope $end\n"
                               " $scope module view $end\n"
                               "  $var wire 8 \" count $end\n"
                               " $upscope $end\n"},
      {"traceScopes=view", " $scope module view $end\n"
                           "  $var wire 8 \" count $end\n"
                           " $upscope $end\n"},
      {"traceScopes=corex,clk", " $var wire 1 ! clk $end\n"
                                " $scope module corex $end\n"
                                "  $var wire 4 & a $end\n"
                                " $upscope $end\n"},
      {"traceDepth=1", " $var wire 1 ! clk $end\n"},
      {"traceDepth=2", " $var wire 1 ! clk $end\n"
                       " $scope module core $end\n"
                       "  $var wire 8 \" count $end\n"
                       "  $var wire 0 % strobe $end\n"
                       " $upscope $end\n"
                       " $scope module corex $end\n"
                       "  $var wire 4 & a $end\n"
                       " $upscope $end\n"
                       " $scope module view $end\n"
                       "  $var wire 8 \" count $end\n"
                       " $upscope $end\n"},
      {"traceScopes=core;traceDepth=3", " $scope module core $end\n"
                                        "  $scope module alu $end\n"
                                        "   $var wire 65 $ wide $end\n"
                                        "   $var wire 64 # word $end\n"
                                        "  $upscope $end\n"
                                        "  $var wire 8 \" count $end\n"
                                        "  $var wire 0 % strobe $end\n"
                                        " $upscope $end\n"},
      // Paths as a viewer shows them: below the model's scope, dotted, a
      // scope with its trailing '/', spaces around the patterns.
      {"traceScopes=ctl/core/alu/deep", " $scope module core $end\n"
                                        "  $scope module alu $end\n"
                                        "   $scope module deep $end\n"
                                        "    $var wire 100 ' big $end\n"
                                        "   $upscope $end\n"
                                        "  $upscope $end\n"
                                        " $upscope $end\n"},
      {"traceScopes=ctl.core.alu.w*", " $scope module core $end\n"
                                      "  $scope module alu $end\n"
                                      "   $var wire 65 $ wide $end\n"
                                      "   $var wire 64 # word $end\n"
                                      "  $upscope $end\n"
                                      " $upscope $end\n"},
      {"traceScopes=view.count", " $scope module view $end\n"
                                 "  $var wire 8 \" count $end\n"
                                 " $upscope $end\n"},
      {"traceScopes=core/alu/", " $scope module core $end\n"
                                "  $scope module alu $end\n"
                                "   $scope module deep $end\n"
                                "    $var wire 100 ' big $end\n"
                                "   $upscope $end\n"
                                "   $var wire 65 $ wide $end\n"
                                "   $var wire 64 # word $end\n"
                                "  $upscope $end\n"
                                " $upscope $end\n"},
      {"traceScopes=clk/",
       "",
       {"Key \"traceScopes\"" + NothingOfCtl + ": the trace holds no signal"}},
      {"traceScopes= view , clk ", " $var wire 1 ! clk $end\n"
                                   " $scope module view $end\n"
                                   "  $var wire 8 \" count $end\n"
                                   " $upscope $end\n"},
      {"traceScopes=ctl", FullDeclarations},
      // Each pattern that selects nothing is told; the others still count.
      {"traceScopes=view,cpu/core0,ctl/x",
       " $scope module view $end\n"
       "  $var wire 8 \" count $end\n"
       " $upscope $end\n",
       {"Pattern \"cpu/core0\" of key \"traceScopes\"" + NothingOfCtl,
        "Pattern \"ctl/x\" of key \"traceScopes\"" + NothingOfCtl}},
      {"traceScopes=nothing,soc/cpu",
       "",
       {"Key \"traceScopes\"" + NothingOfCtl + ": the trace holds no signal"}},
  };
  for (const TraceFormat &format : traceFormats()) {
    ScratchDirectory dir;
    // Taken once for each format and before the cases, as the reference for all of them, so a
    // chosen trace is compared with a full one of its own format.
    ReadBack full = fullTrace(format, dir);
    for (const ScopeCase &c : cases) {
      SCOPED_TRACE(format.key + " " + c.args);
      // The cases of a format share this one path, so each trace has to be read back before the
      // next case runs.
      std::string path = dir.file("scopes" + format.suffix);
      ChildResult run = tracedRun(format, path, {";" + c.args});
      EXPECT_EQ(run.exitCode, 0);
      // The whole error output is compared, so the warnings must come in the order listed, and a
      // case that lists none demands an empty output.
      std::string warnings;
      for (const std::string &warning : c.warnings)
        warnings += "[TavRuntime] WARNING: " + warning + "\n";
      EXPECT_EQ(run.err, warnings);
      // FST keeps no file without a variable.
      if (format.isFST() && c.declarations.empty())
        continue;
      // Reached with no declarations only for VCD, where the file still exists and must hold the
      // empty scope and no history.
      ReadBack chosen = readBack(format, path);
      EXPECT_EQ(chosen.error, "");
      if (!format.isFST()) {
        std::string header = controlHeader(c.declarations);
        // Only the start of the file is compared, since the values follow it. A file shorter than
        // the header yields a shorter substring and fails the comparison instead of throwing.
        EXPECT_EQ(chosen.text.substr(0, header.size()), header);
      }
      // Built from the names the chosen trace holds. A name the full trace does not know stays out
      // of the expected set, so the comparison fails on it; a name missing from the chosen trace
      // goes unnoticed here and is left to the count below.
      Histories expected;
      for (const auto &[name, history] : chosen.histories)
        if (full.histories.count(name))
          expected[name] = full.histories.at(name);
      EXPECT_EQ(show(chosen.histories), show(expected));
      size_t declared = 0;
      for (size_t at = c.declarations.find("$var"); at != std::string::npos;
           at = c.declarations.find("$var", at + 1))
        ++declared;
      // Histories are kept by name, so two names that share a code count as two here as well. For
      // FST, whose header text is not compared, this is the check that notices a signal left out.
      EXPECT_EQ(chosen.histories.size(), declared);
    }
  }
}

} // namespace
