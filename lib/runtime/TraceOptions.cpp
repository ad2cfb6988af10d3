//===- TraceOptions.cpp - What a trace covers, from the arguments ---------===//

#include "runtime/TraceOptions.h"

#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringExtras.h"

namespace quorv::tav::runtime::impl {

namespace {

// Turns the trace-control entries of an argument map into a TraceOptions value, warning about each
// entry it cannot use and carrying on without it. readTraceOptions asks a local OptionReader for
// one key after another, so warnings come out in the order of those calls. The reader looks up the
// text, has parseScaled convert numbers through a table of suffixes and factors, and hands back an
// empty optional on failure. The one check across keys, stop against start, runs once both times
// are parsed.
struct Unit {
  llvm::StringLiteral suffix;
  uint64_t scale;
};

// Factors to femtoseconds. The uint64_t casts matter from ms upwards, where a product of plain int
// factors would overflow.
constexpr Unit TimeUnits[] = {
    {"", 1},
    {"fs", 1},
    {"ps", 1000},
    {"ns", 1000 * 1000},
    {"us", 1000 * 1000 * 1000},
    {"ms", uint64_t(1000) * 1000 * 1000 * 1000},
    {"s", uint64_t(1000) * 1000 * 1000 * 1000 * 1000}};

constexpr Unit SizeUnits[] = {
    {"", 1}, {"K", 1 << 10}, {"M", 1 << 20}, {"G", 1 << 30}};

constexpr Unit CountUnits[] = {{"", 1}};

constexpr const char *TimeForm =
    ": digits and an optional unit fs, ps, ns, us, ms or s, at most "
    "18446744073709551615fs";

/// Decimal digits followed by one of `units`, scaled; nothing for any other
/// text and for a result past 2^64 - 1.
std::optional<uint64_t> parseScaled(llvm::StringRef text,
                                    llvm::ArrayRef<Unit> units) {
  llvm::StringRef digits = text.take_while(llvm::isDigit);
  llvm::StringRef suffix = text.drop_front(digits.size());
  // The whole remainder must equal a suffix, case included, so "5NS" and "5 ns" fail; a bare
  // number matches the "" entry.
  const Unit *unit = llvm::find_if(units, [suffix](const Unit &candidate) {
    return candidate.suffix == suffix;
  });
  // Without the check for digits, "ns" alone would pass as 0.
  if (digits.empty() || unit == units.end())
    return std::nullopt;
  uint64_t value = 0;
  for (char digit : digits)
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, uint64_t(digit - '0'), &value))
      return std::nullopt;
  // The scaling can overflow even when the digits fit: 18446s gives 18446 * 10^15 and fits, 18447s
  // does not.
  if (__builtin_mul_overflow(value, unit->scale, &value))
    return std::nullopt;
  return value;
}

/// The keys whose value narrows what is traced: when and how much of the
/// run, which signals, and how large its files grow.
bool restrictsTheTrace(llvm::StringRef key) {
  static constexpr llvm::StringLiteral Keys[] = {
      "traceStart",      "traceStop",  "traceScopes",
      "traceDepth",      "traceLimit", "traceKeep",
      "traceKeepMemory", "traceSplit", "traceSplitKeep"};
  return llvm::is_contained(Keys, key);
}

/// Looks up one key at a time and records what it cannot use.
class OptionReader {
public:
  OptionReader(const ArgumentMap &args, std::vector<OptionFault> &faults)
      : args(args), faults(faults) {}

  /// The value of `key`, or nothing when the key is absent or has no value;
  /// a key without a value is a fault.
  std::optional<llvm::StringRef> valueOf(llvm::StringRef key,
                                         llvm::StringRef what) {
    auto entry = args.find(key.str());
    if (entry == args.end())
      return std::nullopt;
    if (!entry->second) {
      fault(key,
            "Missing value for key " + quoted(key) + " (" + what.str() + ")");
      return std::nullopt;
    }
    return llvm::StringRef(*entry->second);
  }

  void reject(llvm::StringRef key, llvm::StringRef value,
              llvm::StringRef what) {
    fault(key, "Invalid value " + quoted(value) + " for key " + quoted(key) +
                   " (" + what.str() + ")");
  }

  /// Records `key`, when given, as one that `other` leaves without effect:
  /// a warning, whatever the key.
  void notApplicable(llvm::StringRef key, llvm::StringRef other) {
    if (args.count(key.str()))
      faults.push_back(
          {"Key " + quoted(key) + " does not apply with " + other.str(),
           false});
  }

  /// The scaled value of `key`, or nothing (a fault when the key was given).
  std::optional<uint64_t> scaled(llvm::StringRef key,
                                 llvm::ArrayRef<Unit> units,
                                 llvm::StringRef what, uint64_t least = 0) {
    std::optional<llvm::StringRef> value = valueOf(key, what);
    if (!value)
      return std::nullopt;
    std::optional<uint64_t> result = parseScaled(*value, units);
    // With `least` at 1, "0" parses but is rejected just like malformed text.
    if (!result || *result < least) {
      reject(key, *value, what);
      return std::nullopt;
    }
    return result;
  }

private:
  void fault(llvm::StringRef key, std::string text) {
    faults.push_back({std::move(text), restrictsTheTrace(key)});
  }

  const ArgumentMap &args;
  std::vector<OptionFault> &faults;
};

} // namespace

/// The coverage keys of `args`, through `reader`.
static TraceCoverage readCoverage(OptionReader &reader,
                                  uint64_t leastKeepMemory) {
  TraceCoverage options;
  std::string timeWhat = std::string("a time such as 100ns") + TimeForm;
  options.startTime = reader.scaled("traceStart", TimeUnits, timeWhat);
  options.stopTime = reader.scaled("traceStop", TimeUnits, timeWhat);
  if (options.startTime && options.stopTime &&
      *options.stopTime < *options.startTime) {
    reader.reject("traceStop", *reader.valueOf("traceStop", timeWhat),
                  "a time no earlier than traceStart");
    options.stopTime.reset();
  }

  const char *scopesWhat =
      "a comma-separated list of scope patterns such as core,**/alu, none "
      "empty";
  if (std::optional<llvm::StringRef> value =
          reader.valueOf("traceScopes", scopesWhat)) {
    llvm::SmallVector<llvm::StringRef, 4> patterns;
    value->split(patterns, ',');
    // "core, mem" as a list is written: the space belongs to no pattern.
    for (llvm::StringRef &pattern : patterns)
      pattern = pattern.trim(' ');
    if (llvm::is_contained(patterns, ""))
      reader.reject("traceScopes", *value, scopesWhat);
    else
      options.scopePatterns.assign(patterns.begin(), patterns.end());
  }

  options.maxDepth =
      reader.scaled("traceDepth", CountUnits, "a whole number of 1 or more", 1);

  const char *sizeWhat =
      "a size such as 64M: digits and an optional suffix K, M or G, at most "
      "18446744073709551615 bytes";
  options.sizeLimit = reader.scaled("traceLimit", SizeUnits, sizeWhat);
  options.keepDuration =
      reader.scaled("traceKeep", TimeUnits,
                    std::string("a time above 0 such as 10us") + TimeForm, 1);
  if (std::optional<uint64_t> keepMemory =
          reader.scaled("traceKeepMemory", SizeUnits, sizeWhat)) {
    if (*keepMemory >= leastKeepMemory)
      options.keepMemory = *keepMemory;
    else
      reader.reject("traceKeepMemory",
                    *reader.valueOf("traceKeepMemory", sizeWhat),
                    "a size of at least one trace buffer, " +
                        std::to_string(leastKeepMemory) + " bytes");
  }
  // A file that holds the last stretch of the run is written whole, as one.
  if (options.keepDuration) {
    for (llvm::StringRef key : {"traceSplit", "traceSplitKeep"})
      reader.notApplicable(key, "traceKeep");
    return options;
  }
  options.splitSize = reader.scaled("traceSplit", SizeUnits, sizeWhat);
  options.splitKeep = reader.scaled("traceSplitKeep", CountUnits,
                                    "a whole number of 1 or more", 1);
  return options;
}

const OptionFault *TraceOptions::firstRestrictingFault() const {
  auto found = llvm::find_if(
      faults, [](const OptionFault &fault) { return fault.restricts; });
  return found == faults.end() ? nullptr : &*found;
}

TraceOptions readTraceOptions(const ArgumentMap &args,
                              uint64_t leastKeepMemory) {
  TraceOptions options;
  OptionReader reader(args, options.faults);
  options.coverage = readCoverage(reader, leastKeepMemory);
  std::string threadsWhat =
      "a thread count from 1 to " + std::to_string(TraceOptions::MaxFSTThreads);
  if (std::optional<uint64_t> threads =
          reader.scaled("fstThreads", CountUnits, threadsWhat, 1)) {
    if (*threads <= TraceOptions::MaxFSTThreads)
      options.fstThreads = uint32_t(*threads);
    else
      reader.reject("fstThreads", *reader.valueOf("fstThreads", threadsWhat),
                    threadsWhat);
  }
  return options;
}

/// True when `pattern` holds a `%t` that is not part of a `%%`.
static bool holdsTimePlaceholder(llvm::StringRef pattern) {
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '%')
      continue;
    if (pattern[i + 1] == 't')
      return true;
    if (pattern[i + 1] == '%')
      ++i;
  }
  return false;
}

CheckpointOptions readCheckpointOptions(const ArgumentMap &args) {
  CheckpointOptions options;
  OptionReader reader(args, options.faults);
  options.every =
      reader.scaled("checkpointEvery", TimeUnits,
                    std::string("a time above 0 such as 10us") + TimeForm, 1);
  const char *fileWhat = "a path holding %t";
  if (std::optional<llvm::StringRef> pattern =
          reader.valueOf("checkpointFile", fileWhat)) {
    if (holdsTimePlaceholder(*pattern))
      options.filePattern = pattern->str();
    else
      reader.reject("checkpointFile", *pattern, fileWhat);
  }
  options.keep = reader
                     .scaled("checkpointKeep", CountUnits,
                             "a whole number of 1 or more", 1)
                     .value_or(CheckpointOptions::DefaultKeep);
  return options;
}

} // namespace quorv::tav::runtime::impl
