//===- RuntimeArgumentsTest.cpp - The runtime argument string -------------===//

#include "runtime/RuntimeArguments.h"

#include "ChildProcess.h"
#include "ScratchDirectory.h"

#include "gtest/gtest.h"

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

using namespace quorv::tav::runtime::impl;

namespace {

/// The map as "key" or "key=[value]" entries joined by "|", in map order.
std::string show(const ArgumentMap &map) {
  std::string text;
  for (const auto &[key, value] : map) {
    // The separator depends on text being non-empty, so this relies on entries never showing as
    // empty; the parser keeps that rule by refusing an empty key, as in "=x;b".
    if (!text.empty())
      text += '|';
    text += key;
    // The value is optional, and presence is what counts: "traceFile=" shows as "traceFile=[]"
    // while "traceFile" shows bare. The brackets also make blanks at the ends of a value visible,
    // as in "k=[ a b ]".
    if (value)
      text += "=[" + *value + "]";
  }
  return text;
}

// One input, the map expected from it in the form show() prints, and the errors in the order the
// parser reports them.
struct ParseCase {
  const char *input;
  const char *map;
  std::vector<std::string> errors; // "reason" or "reason@key"
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Going through PrintToString escapes raw bytes such as 0x80 in the test output.
void PrintTo(const ParseCase &c, std::ostream *os) {
  *os << testing::PrintToString(std::string(c.input));
}

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, MapAndErrors) {
  const ParseCase &c = GetParam();
  std::vector<std::string> errors;
  ArgumentMap map = parseArgumentString(
      c.input, [&](llvm::StringRef reason, llvm::StringRef key) {
        // The key passed with an error holds the bytes read before the fault: "ab\"c" reports
        // "Invalid key@ab". It is empty when the very first byte is wrong, and then the reason
        // stands alone.
        errors.push_back(key.empty() ? reason.str()
                                     : reason.str() + "@" + key.str());
      });
  EXPECT_EQ(show(map), c.map) << "input: " << c.input;
  EXPECT_EQ(errors, c.errors) << "input: " << c.input;
}

// The cases wrap this in std::string before adding "@k", since two character pointers cannot be
// joined with "+".
const char *const Unquoted = "Unquoted value contains forbidden character '\"'";

// A faulty argument is left out of the map and parsing resumes after the next semicolon, so most
// fault cases end in a good key that must survive. A repeated key takes its last form entirely:
// "a=1;a" leaves "a" without a value. Only the first "=" splits key from value, and quotes shield
// a semicolon, so "k=\"x;y=z\";m" holds two arguments.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseTest,
    testing::Values(
        ParseCase{"", "", {}}, ParseCase{";;;", "", {}},
        ParseCase{"debug", "debug", {}}, ParseCase{"debug=0", "debug=[0]", {}},
        ParseCase{"vcd;fst", "fst|vcd", {}},
        ParseCase{"traceFile=", "traceFile=[]", {}},
        ParseCase{"traceFile", "traceFile", {}}, ParseCase{"a=1;a", "a", {}},
        ParseCase{"a;a=2", "a=[2]", {}},
        ParseCase{"debug; vcd", "debug", {"Invalid key"}},
        ParseCase{"=x;b", "b", {"Invalid key"}},
        ParseCase{"ab\"c;d", "d", {"Invalid key@ab"}},
        ParseCase{"a\tb;c", "c", {"Invalid key@a"}},
        ParseCase{"k=va\"l;m", "m", {std::string(Unquoted) + "@k"}},
        ParseCase{"k=\"x;y=z\";m", "k=[x;y=z]|m", {}},
        ParseCase{"k=\"a\\\"b\\\\c\"", "k=[a\"b\\c]", {}},
        ParseCase{"k=\"a\\nb\";m",
                  "m",
                  {"Invalid escape sequence in quoted value@k"}},
        ParseCase{
            "k=\"ab\\", "", {"Truncated escape sequence in quoted value@k"}},
        ParseCase{"k=\"ab", "", {"Unterminated quoted value@k"}},
        ParseCase{
            "k=\"ab\"x;m", "m", {"Unexpected content after closing quote@k"}},
        // The invalid escape consumes the semicolon, so the argument after
        // it is skipped too.
        ParseCase{"k=\"a\\;lost;m",
                  "m",
                  {"Invalid escape sequence in quoted value@k"}},
        ParseCase{"k= a b ", "k=[ a b ]", {}},
        ParseCase{"k=a=b", "k=[a=b]", {}}, ParseCase{"k=\"\"", "k=[]", {}},
        ParseCase{"b;a;B", "B|a|b", {}},
        // Byte-wise order: a prefix comes first, bytes above 0x7f last.
        ParseCase{"ab;a;\x7e", "a|ab|~", {}},
        ParseCase{"a\x80;b", "b", {"Invalid key@a"}},
        ParseCase{"k=v\x80;b", "b|k=[v\x80]", {}}),
    [](const testing::TestParamInfo<ParseCase> &info) {
      // Test names may hold only letters, digits and underscores, which the inputs do not respect,
      // so the index names the case. Inserting a case renumbers those after it.
      return "Case" + std::to_string(info.index);
    });

/// The bytes whose classification as key bytes differs from the printable
/// ASCII range 0x21..0x7e without '"' and '=', as "xHH" entries.
std::string misclassifiedKeyBytes() {
  std::string wrong;
  // The counter is wider than a byte on purpose: an unsigned char would wrap from 255 to 0 and the
  // loop would not end.
  for (unsigned c = 0; c < 256; ++c) {
    // Plain comparisons rather than isgraph() keep the expectation itself independent of the
    // locale. Note that ';' counts as a key byte here.
    bool expected = c >= 0x21 && c <= 0x7e && c != '"' && c != '=';
    if (isKeyCharacter(static_cast<unsigned char>(c)) != expected) {
      static const char Hex[] = "0123456789abcdef";
      // The high half of the byte picks the first digit and the low half the second: 0xe9 adds "
      // xe9".
      wrong += {' ', 'x', Hex[c >> 4], Hex[c & 15]};
    }
  }
  return wrong;
}

TEST(KeyBytes, ClassifiedByValueWhateverTheLocale) {
  EXPECT_EQ(misclassifiedKeyBytes(), "");

  // A Latin-1 locale calls 0xe9 (e acute) and 0xa0 (no-break space) graphic;
  // built here, since a host need not have one installed.
  quorv::test::ScratchDirectory dir;
  std::string command =
      "localedef -i en_US -f ISO-8859-1 " + dir.file("l1") + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0)
    GTEST_SKIP() << "localedef could not build a Latin-1 locale";
  // The environment and the locale belong to the whole process, so they are changed in a child,
  // which answers through its exit code and standard output.
  quorv::test::ChildResult result = quorv::test::runInChild([&] {
    // LOCPATH has to be set before setlocale(), which then finds the "l1" built in the scratch
    // directory.
    setenv("LOCPATH", dir.path.c_str(), 1);
    // Unless the locale really calls both bytes graphic, the checks below would pass without
    // proving anything.
    if (!std::setlocale(LC_ALL, "l1") || !std::isgraph(0xe9) ||
        !std::isgraph(0xa0))
      return 2;
    std::printf("%s|", misclassifiedKeyBytes().c_str());
    // The literal is split after \xa0 because a hex escape takes every hex digit that follows, and
    // 'b' is one.
    ArgumentMap map = parseArgumentString(
        "caf\xe9=1;a\xa0"
        "b;vcd",
        [](llvm::StringRef reason, llvm::StringRef key) {
          std::printf("%s@%s|", reason.str().c_str(), key.str().c_str());
        });
    std::printf("%s", show(map).c_str());
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << "the Latin-1 locale did not take effect";
  // The text before the first "|" is the list of misclassified bytes, here empty; the two errors
  // follow, then the map with its one surviving key.
  EXPECT_EQ(result.out, "|Invalid key@caf|Invalid key@a|vcd");
}

TEST(MistypedKeys, NearMissesOfKnownKeysAreNamed) {
  struct Case {
    const char *arguments;
    std::vector<std::string> warnings; // "KEY>KNOWN" for each warning
  };
  // One slip is a byte added, dropped or replaced, or two neighbours swapped; a difference in case
  // alone also counts. "Tracestrat" combines case with a swap and stays silent.
  const Case cases[] = {
      {"debug;vcd;fst;traceFile=x;fstThreads=2;traceStart=1;traceStop=2;"
       "traceScopes=a;traceDepth=1;traceLimit=1;traceKeep=1;"
       "traceKeepMemory=1",
       {}},
      {"tracestart=1", {"tracestart>traceStart"}},
      {"TRACEFILE=x", {"TRACEFILE>traceFile"}},
      {"Vcd", {"Vcd>vcd"}},
      {"traceStrat=1", {"traceStrat>traceStart"}},
      {"cvd", {"cvd>vcd"}},
      {"debgu", {"debgu>debug"}},
      {"traceFle=x", {"traceFle>traceFile"}},
      {"traceFiles=x", {"traceFiles>traceFile"}},
      {"xdebug", {"xdebug>debug"}},
      {"traceStap=1", {"traceStap>traceStop"}},
      {"vcdd", {"vcdd>vcd"}},
      {"fsd", {"fsd>fst"}},
      {"fstThread=2", {"fstThread>fstThreads"}},
      {"traceKep=1", {"traceKep>traceKeep"}},
      {"traceKeepMemry=1", {"traceKeepMemry>traceKeepMemory"}},
      // Once each, in map order, the other arguments left alone.
      {"vdc;debgu;optLevel=3", {"debgu>debug", "vdc>vcd"}},
      // Two bytes apart, or too short to tell from a key of the model's own.
      {"tarceStrat=1", {}},
      {"Tracestrat=1", {}},
      {"traceStartTime=1", {}},
      {"vc;fs;xy;F", {}},
      {"optLevel=3;tavgen-seed=4", {}},
  };
  for (const Case &c : cases) {
    ArgumentMap args = parseArgumentString(
        c.arguments, [](llvm::StringRef, llvm::StringRef) {});
    std::vector<std::string> warnings;
    warnMistypedKeys(args, knownArgumentKeys(), [&](llvm::StringRef text) {
      warnings.push_back(text.str());
    });
    std::vector<std::string> expected;
    for (const std::string &pair : c.warnings) {
      // For "tracestart>traceStart" the cut is 10, giving the key as typed before it and the
      // suggestion after it.
      size_t cut = pair.find('>');
      expected.push_back("Unknown runtime argument \"" + pair.substr(0, cut) +
                         "\" (did you mean \"" + pair.substr(cut + 1) + "\"?)");
    }
    EXPECT_EQ(warnings, expected) << "arguments: " << c.arguments;
  }
}

TEST(MistypedKeys, WarningGoesToStandardError) {
  ArgumentMap args = parseArgumentString(
      "vcd;tracefile=x", [](llvm::StringRef, llvm::StringRef) {});
  // No callback is passed, so the default output is used, and the child lets both of its streams
  // be captured.
  quorv::test::ChildResult result = quorv::test::runInChild(
      [&] { warnMistypedKeys(args, knownArgumentKeys()); });
  EXPECT_EQ(result.err, "[TavRuntime] WARNING: Unknown runtime argument "
                        "\"tracefile\" (did you mean \"traceFile\"?)\n");
  EXPECT_EQ(result.out, "");
}

} // namespace
