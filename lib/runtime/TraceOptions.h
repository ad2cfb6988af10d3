//===- TraceOptions.h - What a trace covers, from the arguments -*- C++ -*-===//
//
// The argument keys that choose what an instance traces: a time window, the
// scopes and depth of the names, a size limit for the file, and the last
// stretch of the run kept in memory; the pieces the file is cut into; and
// how many threads compress an FST file. Values are read once, at
// allocation. An invalid value of a key that restricts the trace must not
// leave the full trace in its place, which a long run may not have room
// for: such an instance is not traced. The pieces' keys count as such, since
// without them the run takes one file of any size, or all of its pieces. An
// invalid value of another key is a warning, and its key then does nothing;
// so are the pieces' keys with traceKeep, as `Key "K" does not apply with
// traceKeep`.
//
//   traceStart=TIME  traceStop=TIME  traceKeep=TIME (above 0)
//       TIME is decimal digits and an optional unit fs, ps, ns, us, ms or s
//       (no unit: fs), at most 2^64 - 1 fs once scaled.
//   traceLimit=SIZE  traceKeepMemory=SIZE (default 256M)  traceSplit=SIZE
//       SIZE is decimal digits and an optional suffix K, M or G (2^10, 2^20,
//       2^30 bytes), at most 2^64 - 1 bytes once scaled.
//   traceKeepMemory is at least what one trace buffer takes when kept.
//   traceScopes=PATTERNS   a comma-separated list of scope patterns, none
//                          empty once the spaces around it are trimmed (see
//                          ScopePattern).
//   traceDepth=N           N >= 1: names of at most N pieces.
//   traceSplitKeep=N       N >= 1: the latest N numbered trace pieces stay.
//   fstThreads=N           1 <= N <= 64: threads that compress an FST file.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_TRACEOPTIONS_H
#define QUORV_TAV_RUNTIME_TRACEOPTIONS_H

#include "runtime/RuntimeArguments.h"
#include "trace/TraceCoverage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorv::tav::runtime::impl {

/// A value that a trace-control key cannot use.
struct OptionFault {
  /// `Invalid value "V" for key "K" (WHAT)`, or `Missing value for key "K"
  /// (WHAT)` for a key given without a value; WHAT names what the key takes.
  std::string text;
  /// The key restricts what is traced: going on without it would trace more
  /// than was asked for.
  bool restricts;
};

/// The trace-control keys of one argument map as given. An absent field is a
/// key that was not given or whose value was invalid.
struct TraceOptions {
  /// More threads than this only wait on each other and on memory.
  static constexpr uint32_t MaxFSTThreads = 64;

  /// In femtoseconds and bytes: the coverage an encoder takes, but for the
  /// rule that a size limit does not apply to a kept stretch, which the
  /// instance applies.
  TraceCoverage coverage;
  /// The thread count of an FST file's compression; absent: the writer's
  /// default.
  std::optional<uint32_t> fstThreads;
  /// Every invalid value, in the order of the fields above (fstThreads
  /// last).
  std::vector<OptionFault> faults;

  /// The first fault of a key that restricts the trace; null when none.
  const OptionFault *firstRestrictingFault() const;
};

/// Reads the trace-control keys of `args`; `leastKeepMemory` is the least
/// value traceKeepMemory takes (bytes). Never throws.
TraceOptions readTraceOptions(const ArgumentMap &args,
                              uint64_t leastKeepMemory = 0);

/// The keys of the checkpoints the runtime takes of an instance:
///
///   checkpointEvery=TIME     as traceStart takes it, above 0
///   checkpointFile=PATTERN   a path holding %t (the time in fs); %% is a %
///   checkpointKeep=N         N >= 1 (default 2): the files that remain
struct CheckpointOptions {
  static constexpr uint64_t DefaultKeep = 2;

  /// Absent: the runtime takes no checkpoints.
  std::optional<uint64_t> every;
  /// Absent: the default, <model>_<ID>.%t.ckpt in the working directory.
  std::optional<std::string> filePattern;
  uint64_t keep = DefaultKeep;
  /// Every invalid value, in the order of the fields above; none restricts
  /// the trace.
  std::vector<OptionFault> faults;
};

/// Reads the checkpoint keys of `args`. Never throws.
CheckpointOptions readCheckpointOptions(const ArgumentMap &args);

} // namespace quorv::tav::runtime::impl

#endif
