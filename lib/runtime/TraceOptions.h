//===- TraceOptions.h - What a trace covers, from the arguments -*- C++ -*-===//
//
// The argument keys that choose what an instance traces: a time window, the
// scopes and depth of the names, a size limit for the file, and the last
// stretch of the run kept in memory; and how many threads compress an FST
// file. Values are read once, at allocation; an invalid value is a warning
// and its key then does nothing.
//
//   traceStart=TIME  traceStop=TIME  traceKeep=TIME (above 0)
//       TIME is decimal digits and an optional unit fs, ps, ns, us, ms or s
//       (no unit: fs), at most 2^64 - 1 fs once scaled.
//   traceLimit=SIZE  traceKeepMemory=SIZE (default 256M)
//       SIZE is decimal digits and an optional suffix K, M or G (2^10, 2^20,
//       2^30 bytes), at most 2^64 - 1 bytes once scaled.
//   traceScopes=PATTERNS   a comma-separated list of scope patterns, none
//                          empty (see ScopePattern).
//   traceDepth=N           N >= 1: names of at most N pieces.
//   fstThreads=N           1 <= N <= 64: threads that compress an FST file.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_TRACEOPTIONS_H
#define QUORV_TAV_RUNTIME_TRACEOPTIONS_H

#include "runtime/RuntimeArguments.h"
#include "trace/TraceCoverage.h"

namespace quorv::tav::runtime::impl {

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
};

/// Reads the trace-control keys of `args`. Each invalid value is reported
/// once through `warn`, in the order of the fields above (fstThreads last),
/// as
/// `Invalid value "V" for key "K" (WHAT), ignoring it`, and a key given
/// without a value as `Missing value for key "K" (WHAT), ignoring it`, WHAT
/// naming what the key takes. Never throws.
TraceOptions readTraceOptions(const ArgumentMap &args,
                              WarningSink warn = printWarning);

} // namespace quorv::tav::runtime::impl

#endif
