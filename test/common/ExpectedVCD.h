//===- ExpectedVCD.h - The VCD text a run must leave -----------*- C++ -*-===//
//
// Builds, from a model's actions and without the library, the file a reader
// must find: the header around the declarations, the initial values, and
// the value lines and timestamps of the run.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_EXPECTEDVCD_H
#define QUORV_TAV_TEST_EXPECTEDVCD_H

#include "ModelDriver.h"
#include "TraceModelDescription.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorv::test {

/// The file's header as the writer produces it, around the declarations of
/// the model's scope, up to the initial values.
inline std::string vcdHeader(const std::string &shownModelName,
                             const std::string &declarations) {
  return "$version\n    Some cryptic TavRuntime magic\n$end\n"
         "$timescale 1fs $end\n"
         "$scope module " +
         shownModelName + " $end\n" + declarations +
         "$upscope $end\n$enddefinitions $end\n#0\n";
}

/// The value line of `words` as `bits` bits, built bit by bit; bits above
/// the width are ignored.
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

/// A timestamp line for every run of steps that follows a record, written
/// before the next record or at the end, and one before the first record,
/// with the time of the last step before it.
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

} // namespace quorv::test

#endif
