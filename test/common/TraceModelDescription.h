//===- TraceModelDescription.h - Records of test models ---*- C++ -*-===//
//
// Builds the constant records that a compiled, instrumented model carries
// (model info, trace info, taps and the names block) from a list of taps, so
// that tests state a model as names and widths instead of byte offsets.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_TRACEMODELDESCRIPTION_H
#define QUORV_TAV_TEST_TRACEMODELDESCRIPTION_H

#include "quorv/TavRuntime.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorv::test {

struct TapSpec {
  /// One or more names, each a '/'-separated path; may hold any bytes but
  /// NUL.
  std::vector<std::string> names;
  uint32_t bits;
};

/// Storage layout: the time word at offset 0, then every tap's value at the
/// next 8-byte boundary, ceil(bits / 64) words each.
/// The records point into the object itself, so it is neither copied nor
/// moved.
class TraceModelDescription {
public:
  TraceModelDescription(const char *modelName, std::vector<TapSpec> tapList,
                        uint64_t traceBufferCapacity)
      : tapList(std::move(tapList)) {
    uint64_t offset = 8;
    for (const TapSpec &tapSpec : this->tapList) {
      TavTraceTap tap{};
      for (const std::string &name : tapSpec.names) {
        tap.nameOffset = names.size();
        names += name;
        names += '\0';
      }
      tap.stateOffset = offset;
      tap.typeBits = tapSpec.bits;
      taps.push_back(tap);
      offset += 8 * valueWords(tapSpec.bits);
    }
    traceInfo = {taps.size(), taps.data(), names.data(), traceBufferCapacity};
    info = {TAV_RUNTIME_API_VERSION, offset, modelName, &traceInfo};
  }
  TraceModelDescription(const TraceModelDescription &) = delete;
  TraceModelDescription &operator=(const TraceModelDescription &) = delete;

  /// Words a value of `bits` bits takes in a trace record.
  static uint64_t valueWords(uint32_t bits) {
    return (uint64_t(bits) + 63) / 64;
  }

  uint32_t bits(size_t tap) const { return tapList[tap].bits; }
  uint64_t stateOffset(size_t tap) const { return taps[tap].stateOffset; }
  size_t numTaps() const { return taps.size(); }

  TavRuntimeModelInfo info;

private:
  std::vector<TapSpec> tapList;
  std::vector<TavTraceTap> taps;
  std::string names;
  TavModelTraceInfo traceInfo;
};

} // namespace quorv::test

#endif
