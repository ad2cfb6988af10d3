//===- TraceOptionsTest.cpp - The trace-control argument keys -------------===//

#include "runtime/TraceOptions.h"

#include "gtest/gtest.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace quorv::tav::runtime::impl;

namespace {

// These texts are compared with the library's messages byte for byte, so a change of wording there
// has to be repeated here. The limit is 2^64 - 1, the largest count of femtoseconds a 64-bit field
// holds.
const std::string Time =
    "a time such as 100ns: digits and an optional unit fs, ps, ns, us, ms or "
    "s, at most 18446744073709551615fs";
// Unlike a start or stop time, a duration of zero is refused, so traceKeep has a text of its own.
const std::string Keep =
    "a time above 0 such as 10us: digits and an optional unit fs, ps, ns, us, "
    "ms or s, at most 18446744073709551615fs";
const std::string Size =
    "a size such as 64M: digits and an optional suffix K, M or G, at most "
    "18446744073709551615 bytes";
// Shared by traceDepth and traceSplitKeep, which both refuse 0.
const std::string Depth = "a whole number of 1 or more";
const std::string Threads = "a thread count from 1 to 64";
const std::string Scopes =
    "a comma-separated list of scope patterns such as core,**/alu, none empty";

// The value is inserted as it stands, so a case whose value needs escaping must pass it already
// escaped, as the one with a quote inside does. For example, invalid("traceDepth", "0", Depth)
// gives: Invalid value "0" for key "traceDepth" (a whole number of 1 or more).
std::string invalid(const std::string &key, const std::string &value,
                    const std::string &what) {
  return "Invalid value \"" + value + "\" for key \"" + key + "\" (" + what +
         ")";
}

/// A fault of a key that does not restrict the trace, which only warns.
std::string warned(const std::string &fault) { return "(warning) " + fault; }

/// The fields that differ from an empty argument map, as "name=value" joined
/// by " ", in field order.
std::string show(const TraceOptions &all) {
  const TraceCoverage &options = all.coverage;
  std::string text;
  // Puts a space before every field but the first, so an untouched set of options shows as the
  // empty string that the fault cases expect.
  auto field = [&](const char *name, const std::string &value) {
    text += (text.empty() ? "" : " ") + std::string(name) + "=" + value;
  };
  // Tests whether a value is present, not whether it is nonzero: "traceStart=0" must show as
  // "start=0" and not vanish like an unset key. The other optional fields follow the same rule.
  if (options.startTime)
    field("start", std::to_string(*options.startTime));
  if (options.stopTime)
    field("stop", std::to_string(*options.stopTime));
  if (!options.scopePatterns.empty()) {
    std::string patterns;
    for (const std::string &pattern : options.scopePatterns)
      patterns += (patterns.empty() ? "" : "|") + pattern;
    field("scopes", patterns);
  }
  if (options.maxDepth)
    field("depth", std::to_string(*options.maxDepth));
  if (options.sizeLimit)
    field("limit", std::to_string(*options.sizeLimit));
  if (options.keepDuration)
    field("keep", std::to_string(*options.keepDuration));
  // This field has a default instead of being optional, so a key that names the default cannot be
  // told from an absent one. That is why "traceKeepMemory=256M" expects an empty string.
  if (options.keepMemory != TraceCoverage::DefaultKeepMemory)
    field("keepMemory", std::to_string(options.keepMemory));
  if (options.splitSize)
    field("split", std::to_string(*options.splitSize));
  if (options.splitKeep)
    field("splitKeep", std::to_string(*options.splitKeep));
  // The thread count sits beside the coverage, not in it: it does not restrict what is traced, and
  // its faults only warn.
  if (all.fstThreads)
    field("fstThreads", std::to_string(*all.fstThreads));
  return text;
}

// One argument string, the fields it should set as show() prints them, and the faults it should
// cause. Fields and faults are given together because a bad key must leave its field unset without
// disturbing the good ones.
struct OptionsCase {
  std::string arguments;
  std::string options;
  /// The faults in order, "(warning) " before one that only warns.
  std::vector<std::string> faults;
};

void PrintTo(const OptionsCase &c, std::ostream *os) {
  *os << testing::PrintToString(c.arguments);
}

class TraceOptionsTest : public testing::TestWithParam<OptionsCase> {};

TEST_P(TraceOptionsTest, FieldsAndFaults) {
  const OptionsCase &c = GetParam();
  ArgumentMap args =
      parseArgumentString(c.arguments, [](llvm::StringRef, llvm::StringRef) {
        ADD_FAILURE() << "malformed test arguments";
      });
  TraceOptions options = readTraceOptions(args);
  std::vector<std::string> faults;
  // Folds the restricts flag into the text, so one comparison of string lists checks the wording,
  // the order and the severity of all faults.
  for (const OptionFault &fault : options.faults)
    faults.push_back(fault.restricts ? fault.text : warned(fault.text));
  EXPECT_EQ(show(options), c.options);
  EXPECT_EQ(faults, c.faults);
  // The same search is repeated here by hand, which holds the method to skipping faults that only
  // warn: with "fstThreads=0" alone there is one fault and the result must be null.
  const OptionFault *first = options.firstRestrictingFault();
  auto restricting =
      std::find_if(options.faults.begin(), options.faults.end(),
                   [](const OptionFault &fault) { return fault.restricts; });
  // Compares addresses, not texts, so the method has to return a pointer into options.faults
  // itself; such a pointer is good only while that list lives unchanged. The end iterator must not
  // be dereferenced, hence the choice of null.
  EXPECT_EQ(first,
            restricting == options.faults.end() ? nullptr : &*restricting);
}

// Times are held in femtoseconds, also the meaning of a bare number, so 3ps is 3000. The range is
// checked after scaling: 18446744073709551ps becomes 18446744073709551000 and fits under
// 18446744073709551615, while one picosecond more does not. A stop may equal the start but not
// precede it: 10ns is 10000000, so 9999999 is one too small, and then the stop is dropped and the
// start kept.
INSTANTIATE_TEST_SUITE_P(
    Times, TraceOptionsTest,
    testing::ValuesIn(std::vector<OptionsCase>{
        {"", "", {}},
        {"traceStart=0", "start=0", {}},
        {"traceStart=7", "start=7", {}},
        {"traceStart=7fs", "start=7", {}},
        {"traceStart=3ps", "start=3000", {}},
        {"traceStart=5ns", "start=5000000", {}},
        {"traceStart=2us", "start=2000000000", {}},
        {"traceStart=4ms", "start=4000000000000", {}},
        {"traceStart=1s", "start=1000000000000000", {}},
        {"traceStart=007ns", "start=7000000", {}},
        {"traceStart=18446744073709551615", "start=18446744073709551615", {}},
        {"traceStart=18446744073709551ps", "start=18446744073709551000", {}},
        {"traceStart=18446s", "start=18446000000000000000", {}},
        // Past 2^64 - 1, in the digits or only once scaled.
        {"traceStart=18446744073709551616",
         "",
         {invalid("traceStart", "18446744073709551616", Time)}},
        {"traceStart=99999999999999999999999999fs",
         "",
         {invalid("traceStart", "99999999999999999999999999fs", Time)}},
        {"traceStart=18446744073709552ps",
         "",
         {invalid("traceStart", "18446744073709552ps", Time)}},
        {"traceStart=18447s", "", {invalid("traceStart", "18447s", Time)}},
        {"traceStart=", "", {invalid("traceStart", "", Time)}},
        {"traceStart=ns", "", {invalid("traceStart", "ns", Time)}},
        {"traceStart=10 ns", "", {invalid("traceStart", "10 ns", Time)}},
        {"traceStart= 10", "", {invalid("traceStart", " 10", Time)}},
        {"traceStart=10NS", "", {invalid("traceStart", "10NS", Time)}},
        {"traceStart=10nss", "", {invalid("traceStart", "10nss", Time)}},
        {"traceStart=10sec", "", {invalid("traceStart", "10sec", Time)}},
        {"traceStart=1.5ns", "", {invalid("traceStart", "1.5ns", Time)}},
        {"traceStart=-5", "", {invalid("traceStart", "-5", Time)}},
        {"traceStart=+5", "", {invalid("traceStart", "+5", Time)}},
        {"traceStart=0x10", "", {invalid("traceStart", "0x10", Time)}},
        {"traceStart",
         "",
         {"Missing value for key \"traceStart\" (" + Time + ")"}},
        // The value is shown as messages quote text.
        {"traceStart=\"a\\\"b\"", "", {invalid("traceStart", "a\\\"b", Time)}},
        {"traceStop=5us", "stop=5000000000", {}},
        {"traceStart=10ns;traceStop=10ns", "start=10000000 stop=10000000", {}},
        {"traceStart=10ns;traceStop=9999999",
         "start=10000000",
         {invalid("traceStop", "9999999",
                  "a time no earlier than traceStart")}},
        // A start that was ignored does not bound the stop.
        {"traceStart=x;traceStop=1",
         "stop=1",
         {invalid("traceStart", "x", Time)}},
        {"traceStart=1s;traceStop=1",
         "start=1000000000000000",
         {invalid("traceStop", "1", "a time no earlier than traceStart")}},
        {"traceKeep=10us", "keep=10000000000", {}},
        {"traceKeep=1", "keep=1", {}},
        {"traceKeep=0", "", {invalid("traceKeep", "0", Keep)}},
        {"traceKeep=0ns", "", {invalid("traceKeep", "0ns", Keep)}},
        {"traceKeep=5x", "", {invalid("traceKeep", "5x", Keep)}}}));

// Suffixes are powers of 1024: 3M is 3 * 1048576 = 3145728. 17179869183G is 2^64 - 2^30 and fits;
// one G more is exactly 2^64 and does not. One empty pattern discards the whole scope list. "064"
// is read as decimal 64, not as octal, and 4294967297 is 2^32 + 1, which would pass as 1 thread if
// it were narrowed to 32 bits before the range check.
INSTANTIATE_TEST_SUITE_P(
    SizesDepthsAndScopes, TraceOptionsTest,
    testing::ValuesIn(std::vector<OptionsCase>{
        {"traceLimit=0", "limit=0", {}},
        {"traceLimit=1", "limit=1", {}},
        {"traceLimit=1K", "limit=1024", {}},
        {"traceLimit=3M", "limit=3145728", {}},
        {"traceLimit=2G", "limit=2147483648", {}},
        {"traceLimit=17179869183G", "limit=18446744072635809792", {}},
        {"traceLimit=17179869184G",
         "",
         {invalid("traceLimit", "17179869184G", Size)}},
        {"traceLimit=1k", "", {invalid("traceLimit", "1k", Size)}},
        {"traceLimit=1KB", "", {invalid("traceLimit", "1KB", Size)}},
        {"traceLimit=1 K", "", {invalid("traceLimit", "1 K", Size)}},
        {"traceLimit=K", "", {invalid("traceLimit", "K", Size)}},
        {"traceLimit=1ns", "", {invalid("traceLimit", "1ns", Size)}},
        {"traceKeepMemory=1K", "keepMemory=1024", {}},
        {"traceKeepMemory=256M", "", {}},
        {"traceKeepMemory=lots",
         "",
         {invalid("traceKeepMemory", "lots", Size)}},
        {"traceKeepMemory",
         "",
         {"Missing value for key \"traceKeepMemory\" (" + Size + ")"}},
        {"traceDepth=1", "depth=1", {}},
        {"traceDepth=12", "depth=12", {}},
        {"traceDepth=0", "", {invalid("traceDepth", "0", Depth)}},
        {"traceDepth=-1", "", {invalid("traceDepth", "-1", Depth)}},
        {"traceDepth=2K", "", {invalid("traceDepth", "2K", Depth)}},
        {"traceDepth=18446744073709551616",
         "",
         {invalid("traceDepth", "18446744073709551616", Depth)}},
        {"traceScopes=core", "scopes=core", {}},
        {"traceScopes=core,**/alu,a b", "scopes=core|**/alu|a b", {}},
        // Spaces around a pattern belong to the list, not to the pattern.
        {"traceScopes= core , mem ", "scopes=core|mem", {}},
        {"traceScopes=core, ", "", {invalid("traceScopes", "core, ", Scopes)}},
        {"traceScopes=", "", {invalid("traceScopes", "", Scopes)}},
        {"traceScopes=a,,b", "", {invalid("traceScopes", "a,,b", Scopes)}},
        {"traceScopes=a,", "", {invalid("traceScopes", "a,", Scopes)}},
        {"traceScopes=,a", "", {invalid("traceScopes", ",a", Scopes)}},
        {"traceSplit=64M;traceSplitKeep=3", "split=67108864 splitKeep=3", {}},
        {"traceSplit=0", "split=0", {}},
        {"traceSplit=1x", "", {invalid("traceSplit", "1x", Size)}},
        {"traceSplitKeep=0", "", {invalid("traceSplitKeep", "0", Depth)}},
        // A kept stretch is written as one file: both keys are ignored,
        // whatever their values.
        {"traceKeep=1;traceSplit=1M;traceSplitKeep=x",
         "keep=1",
         {warned("Key \"traceSplit\" does not apply with traceKeep"),
          warned("Key \"traceSplitKeep\" does not apply with traceKeep")}},
        {"fstThreads=1", "fstThreads=1", {}},
        {"fstThreads=064", "fstThreads=64", {}},
        {"fstThreads=0", "", {warned(invalid("fstThreads", "0", Threads))}},
        {"fstThreads=65", "", {warned(invalid("fstThreads", "65", Threads))}},
        {"fstThreads=4294967297",
         "",
         {warned(invalid("fstThreads", "4294967297", Threads))}},
        {"fstThreads=+2", "", {warned(invalid("fstThreads", "+2", Threads))}},
        {"fstThreads",
         "",
         {warned("Missing value for key \"fstThreads\" (" + Threads + ")")}},
        // Every key read at once; each bad one reported in field order while
        // the good ones keep their values.
        {"traceKeepMemory=1G;traceKeep=1;traceLimit=x;traceDepth=3;"
         "traceScopes=;traceStop=y;traceStart=2",
         "start=2 depth=3 keep=1 keepMemory=1073741824",
         {invalid("traceStop", "y", Time), invalid("traceScopes", "", Scopes),
          invalid("traceLimit", "x", Size)}}}));

// The second argument of readTraceOptions() is the smallest traceKeepMemory accepted, here 448
// bytes. The maps are built directly, without the parser, since only the value matters.
TEST(TraceOptions, KeepMemoryOfAtLeastOneBuffer) {
  ArgumentMap least = {{"traceKeepMemory", "448"}};
  EXPECT_EQ(readTraceOptions(least, 448).coverage.keepMemory, 448u);
  EXPECT_TRUE(readTraceOptions(least, 448).faults.empty());
  // One byte below the bound, and zero, which traceLimit accepts but this key does not when a
  // minimum is given.
  for (const char *value : {"447", "0"}) {
    ArgumentMap below = {{"traceKeepMemory", value}};
    TraceOptions options = readTraceOptions(below, 448);
    // A value that is too small is not raised to 448; it is ignored like any other bad value, and
    // the default stays in force.
    EXPECT_EQ(options.coverage.keepMemory, TraceCoverage::DefaultKeepMemory);
    // This has to be an ASSERT: with an empty list, going on to faults[0] would read past its end.
    ASSERT_EQ(options.faults.size(), 1u);
    // The text names the bound itself instead of the general description of a size, because "447"
    // is a well-formed size and only the minimum rules it out.
    EXPECT_EQ(options.faults[0].text,
              invalid("traceKeepMemory", value,
                      "a size of at least one trace buffer, 448 bytes"));
    EXPECT_TRUE(options.faults[0].restricts);
  }
}

} // namespace
