//===- TraceRecords.h - Reading the records of a full buffer ---*- C++ -*-===//
//
// What every writer of trace files does alike with a full buffer: walk its
// records in order, tell the value changes from the step markers, refuse
// records that the model could not have written, and spell values as binary
// digits.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_TRACERECORDS_H
#define QUORV_TAV_RUNTIME_TRACERECORDS_H

#include "Messages.h"
#include "TraceBuffer.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace quorv::tav::runtime::impl {

/// The eight characters '0'/'1' of every byte value, most significant first.
struct BitText {
  constexpr BitText() : text{} {
    for (unsigned byte = 0; byte < 256; ++byte)
      for (unsigned bit = 0; bit < 8; ++bit)
        text[byte][bit] = (byte >> (7 - bit)) & 1 ? '1' : '0';
  }
  char text[256][8];
};
inline constexpr BitText bitTextGlobal;

/// Writes the `numBits` binary digits of the value at `bytes` (least
/// significant byte first), most significant digit first; reads
/// ceil(numBits / 8) bytes and returns the end of the digits.
inline char *writeBinaryDigits(char *out, const unsigned char *bytes,
                               uint32_t numBits) {
  uint32_t fullBytes = numBits / 8, topBits = numBits % 8;
  if (topBits) {
    std::memcpy(out, bitTextGlobal.text[bytes[fullBytes]] + 8 - topBits,
                topBits);
    out += topBits;
  }
  for (uint32_t i = fullBytes; i-- > 0;) {
    std::memcpy(out, bitTextGlobal.text[bytes[i]], 8);
    out += 8;
  }
  return out;
}

/// Reports the first malformed buffer of one trace file on standard error;
/// later ones are dropped without a word, so a broken model cannot flood it.
class MalformedBufferReport {
public:
  void operator()(llvm::StringRef format, llvm::StringRef path,
                  const std::string &what) {
    if (reported)
      return;
    reported = true;
    printError("Malformed trace buffer for " + format.str() + " trace file " +
               quoted(path) + ": " + what +
               "; the rest of the buffer is dropped.");
  }

private:
  bool reported = false;
};

/// Walks the records of `buffer`. `onTime(time)` is called where the text
/// of a file needs a time: first if the buffer begins at another step than
/// `currentStep`, then after every record that a step marker follows;
/// `currentStep` is advanced as the markers are passed. `onValue(signal,
/// valueWords)` is called for every record, `signal` being the entry of
/// `table` for its tap, which must have a `numBits` member. A record naming
/// a tap beyond the table or running past the buffer's size stops the walk
/// with `onMalformed(what)`: nothing outside the table or the buffer is
/// read.
template <typename Signal, typename OnValue, typename OnTime,
          typename OnMalformed>
void walkTraceRecords(const TraceBuffer &buffer, int64_t &currentStep,
                      const Signal *table, size_t numSignals, OnValue &&onValue,
                      OnTime &&onTime, OnMalformed &&onMalformed) {
  if (buffer.firstStep != currentStep) {
    currentStep = buffer.firstStep;
    onTime(buffer.firstTime);
  }
  const uint64_t *words = buffer.data.get();
  const size_t size = buffer.size;
  auto marker = buffer.stepMarkers.begin(),
       markersEnd = buffer.stepMarkers.end();
  for (size_t p = 0; p < size;) {
    uint64_t tapIndex = words[p];
    if (tapIndex >= numSignals) {
      onMalformed("a record names tap " + std::to_string(tapIndex) + " of " +
                  std::to_string(numSignals));
      return;
    }
    const Signal &signal = table[tapIndex];
    size_t recordWords = 1 + (size_t(signal.numBits) + 63) / 64;
    if (recordWords > size - p) {
      onMalformed("the record of tap " + std::to_string(tapIndex) +
                  " runs past the end of the buffer");
      return;
    }
    onValue(signal, words + p + 1);
    // Where the next record starts depends on two loads, the tap and its
    // width; adding the width to `p` would make every record wait for them.
    // Branching on the common sizes lets the processor run ahead on its
    // prediction instead. The empty statements keep the compiler from
    // folding the branches back into one addition.
    if (recordWords == 2) {
      p += 2;
      asm("" : "+r"(p));
    } else if (recordWords == 3) {
      p += 3;
      asm("" : "+r"(p));
    } else {
      p += recordWords;
    }
    if (marker != markersEnd && marker->offset == p) {
      currentStep += marker->numSteps;
      onTime(marker->time);
      ++marker;
    }
  }
}

} // namespace quorv::tav::runtime::impl

#endif
