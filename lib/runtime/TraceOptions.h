//===- TraceOptions.h - What a trace covers, from the arguments -*- C++ -*-===//
//
// The argument keys that choose what an instance traces: a time window, the
// scopes and depth of the names, a size limit for the file, and the last
// stretch of the run kept in memory. Values are read once, at allocation; an
// invalid value is a warning and its key then does nothing.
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
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_TRACEOPTIONS_H
#define QUORV_TAV_RUNTIME_TRACEOPTIONS_H

#include "runtime/RuntimeArguments.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorv::tav::runtime::impl {

/// The trace-control keys of one argument map, in femtoseconds and bytes. An
/// absent field is a key that was not given or whose value was invalid.
struct TraceOptions {
  static constexpr uint64_t DefaultKeepMemory = uint64_t(256) << 20;

  /// traceStart: the window opens at the first step at or after this time.
  std::optional<uint64_t> startTime;
  /// traceStop: the window closes at the first step after this time; never
  /// earlier than `startTime`.
  std::optional<uint64_t> stopTime;
  /// traceScopes, split at ','; empty when every scope is traced (a given
  /// list is never empty).
  std::vector<std::string> scopePatterns;
  /// traceDepth: at least 1.
  std::optional<uint64_t> maxDepth;
  /// traceLimit: the most bytes the trace file may take.
  std::optional<uint64_t> sizeLimit;
  /// traceKeep: how much of the end of the run to keep; above 0.
  std::optional<uint64_t> keepDuration;
  /// traceKeepMemory: the most bytes of records kept for traceKeep.
  uint64_t keepMemory = DefaultKeepMemory;
};

/// Reads the trace-control keys of `args`. Each invalid value is reported
/// once through `warn`, in the order of the fields above, as
/// `Invalid value "V" for key "K" (WHAT), ignoring it`, and a key given
/// without a value as `Missing value for key "K" (WHAT), ignoring it`, WHAT
/// naming what the key takes. Never throws.
TraceOptions readTraceOptions(const ArgumentMap &args,
                              WarningSink warn = printWarning);

} // namespace quorv::tav::runtime::impl

#endif
