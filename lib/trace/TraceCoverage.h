//===- TraceCoverage.h - The part of a run that a trace covers -*- C++ -*-===//
//
// What restricts a trace to part of its run, chosen once before the trace
// starts: a time window, the names traced, a size limit for the file, and
// the last stretch of the run kept in memory; and the pieces the trace is
// cut into. The default covers the whole
// run, every name and any size: the full trace.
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
  static constexpr uint64_t DefaultKeepMemory = uint64_t(256) << 20;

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
  /// Present: the trace keeps at least this much of the end of the run (fs)
  /// in memory, and writes its file whole when the run ends, fails or the
  /// host flushes (see TraceRecorder); the size limit does not apply.
  std::optional<uint64_t> keepDuration;
  /// The most bytes of records kept for `keepDuration`.
  uint64_t keepMemory = DefaultKeepMemory;
  /// Present: the trace is written in pieces, each ending at the first step
  /// at which it has reached this many bytes (see TracePieces).
  std::optional<uint64_t> splitSize;
  /// Present: only this many of the latest numbered pieces stay on disk.
  std::optional<uint64_t> splitKeep;
};

} // namespace quorv::tav::runtime::impl

#endif
