//===- VCDTraceModel.h - A traced model run through the library -*- C++ -*-===//
//
// `TracedModel` behaves as generated code does: it keeps the time in the
// first storage word, writes a record for every changed signal into the
// lent buffer, swaps through the callback table when a record would not fit
// and calls the evaluation hook after each step. `ExpectedVCD` builds, from
// the same actions and without the library, the file a reader must find.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_VCDTRACEMODEL_H
#define QUORV_TAV_TEST_VCDTRACEMODEL_H

#include "TraceModelDescription.h"
#include "quorv/TavRuntime.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quorv::test {

/// One value of one tap: the words of its record, least significant first.
struct Change {
  size_t tap;
  std::vector<uint64_t> words;
};

class TracedModel {
public:
  TracedModel(const TraceModelDescription &model, const char *args)
      : model(model), header(tavRuntimeAllocateInstance(&model.info, args)),
        buffer(header->traceBuffer) {}
  TracedModel(const TracedModel &) = delete;
  TracedModel &operator=(const TracedModel &) = delete;
  ~TracedModel() {
    if (header)
      tavRuntimeDeleteInstance(header);
  }

  unsigned char *storage() {
    return reinterpret_cast<unsigned char *>(header) + sizeof(TavState);
  }
  void setTime(uint64_t time) { std::memcpy(storage(), &time, 8); }
  void setValue(const Change &change) {
    std::copy(change.words.begin(), change.words.end(),
              reinterpret_cast<uint64_t *>(storage() +
                                           model.stateOffset(change.tap)));
  }

  void record(const Change &change) {
    uint64_t words = 1 + change.words.size();
    uint64_t capacity = model.info.traceInfo->traceBufferCapacity;
    if (header->traceBufferSize + words > capacity) {
      buffer =
          quorv::tav::runtime::getTavRuntimeAPICallbacks()->swapTraceBuffer(
              storage());
      header->traceBufferSize = 0;
      ++swaps;
    }
    uint64_t *out = buffer + header->traceBufferSize;
    out[0] = change.tap;
    std::copy(change.words.begin(), change.words.end(), out + 1);
    header->traceBufferSize += static_cast<uint32_t>(words);
  }

  void initialized() { tavRuntimeOnInitialized(header); }
  void eval() { tavRuntimeOnEval(header); }
  /// Deletes the instance, which closes its trace file.
  void remove() {
    tavRuntimeDeleteInstance(header);
    header = nullptr;
  }

  const TraceModelDescription &model;
  TavState *header;
  uint64_t *buffer;
  unsigned swaps = 0;
};

/// The value line of `words` as `bits` bits, built bit by bit.
inline std::string valueLine(uint32_t bits, const std::vector<uint64_t> &words,
                             const std::string &code) {
  if (bits == 0)
    return "b0 " + code + "\n";
  std::string digits;
  for (uint32_t i = bits; i-- > 0;)
    digits += (words[i / 64] >> (i % 64)) & 1 ? '1' : '0';
  return bits == 1 ? digits + code + "\n" : "b" + digits + " " + code + "\n";
}

/// The identifier code of a tap below 94.
inline std::string codeOf(size_t tap) {
  return std::string(1, static_cast<char>('!' + tap));
}

/// The file that a run must produce: a timestamp line for every run of steps
/// that follows a record, written before the next record or at the end, and
/// one before the first record, with the time of the last step before it.
class ExpectedVCD {
public:
  ExpectedVCD(const TraceModelDescription &model, const std::string &header)
      : model(model), text(header) {}

  void initial(const Change &change) { text += line(change); }
  void record(const Change &change) {
    if (!anyRecord)
      timestamp(pendingTime.value_or(0));
    else if (pendingTime)
      timestamp(*pendingTime);
    anyRecord = true;
    pendingTime.reset();
    text += line(change);
  }
  void step(uint64_t time) { pendingTime = time; }
  std::string finish(uint64_t finalTime) {
    if (anyRecord && pendingTime)
      timestamp(*pendingTime);
    timestamp(finalTime);
    return text;
  }

private:
  std::string line(const Change &change) const {
    return valueLine(model.bits(change.tap), change.words, codeOf(change.tap));
  }
  void timestamp(uint64_t time) { text += "#" + std::to_string(time) + "\n"; }

  const TraceModelDescription &model;
  std::string text;
  bool anyRecord = false;
  std::optional<uint64_t> pendingTime;
};

/// Line number and both lines of the first difference, or "" when equal.
inline std::string firstDifference(const std::string &actual,
                                   const std::string &expected) {
  size_t line = 1, a = 0, e = 0;
  while (a < actual.size() || e < expected.size()) {
    size_t aEnd = actual.find('\n', a), eEnd = expected.find('\n', e);
    std::string aLine = actual.substr(a, aEnd - a);
    std::string eLine = expected.substr(e, eEnd - e);
    if (aLine != eLine ||
        (aEnd == std::string::npos) != (eEnd == std::string::npos))
      return "line " + std::to_string(line) + ": got \"" + aLine +
             "\", expected \"" + eLine + "\"";
    if (aEnd == std::string::npos)
      break;
    a = aEnd + 1, e = eEnd + 1, ++line;
  }
  return "";
}

} // namespace quorv::test

#endif
