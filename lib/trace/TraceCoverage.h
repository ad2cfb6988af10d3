//===- TraceCoverage.h - The part of a run that a trace covers -*- C++ -*-===//
//
// What restricts a trace to part of its run, chosen once before the trace
// starts: a time window, the names traced and a size limit for the file. The
// default covers the whole run, every name and any size: the full trace.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TRACE_TRACECOVERAGE_H
#define QUORV_TAV_TRACE_TRACECOVERAGE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorv::tav::runtime::impl {

struct TraceCoverage {
  /// The window opens at the first step whose time (fs) is at or after this;
  /// absent, or at or before the time at initialisation: it is open from
  /// initialisation on.
  std::optional<uint64_t> startTime;
  /// The window closes at the first step whose time is after this; absent:
  /// it stays open.
  std::optional<uint64_t> stopTime;
  /// Scope patterns (see ScopePattern) of which one must select a name;
  /// empty: every name.
  std::vector<std::string> scopePatterns;
  /// Names of at most this many pieces; absent: any depth.
  std::optional<uint64_t> maxDepth;
  /// The most bytes the trace file may take; absent: no limit.
  std::optional<uint64_t> sizeLimit;
};

} // namespace quorv::tav::runtime::impl

#endif
