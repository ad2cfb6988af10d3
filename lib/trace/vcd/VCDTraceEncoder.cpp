//===- VCDTraceEncoder.cpp - Trace buffers to a VCD file ------------------===//

#include "trace/vcd/VCDTraceEncoder.h"
#include "support/BinaryDigits.h"
#include "support/Messages.h"
#include "trace/SignalHierarchy.h"
#include "trace/TraceRecords.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>
#include <vector>

namespace quorv::tav::runtime::impl {

namespace {

/// "#", 20 digits and the newline.
constexpr size_t TimestampLineMax = 22;

/// Appends the value line of `entry`, whose value is the words at `value`,
/// least significant first; reads ceil(numBits / 64) of them. A vector of w
/// bits writes nothing beyond 1 + 64 * ceil(w / 64) + 16 characters from
/// `out`, the digits' slack or the code copied as a whole 16-byte array; a
/// scalar beyond 17.
template <typename Digits>
char *appendValueLine(char *out, const VCDSignalTableEntry &entry,
                      const uint64_t *value, const Digits &digits) {
  uint32_t numBits = entry.numBits;
  if (numBits == 1) {
    *out++ = static_cast<char>('0' + (value[0] & 1));
  } else {
    *out++ = 'b';
    if (numBits == 0) {
      // A vector needs at least one digit to be a value change at all.
      *out++ = '0';
    } else {
      uint32_t topWord = (numBits - 1) / 64, topBits = numBits - 64 * topWord;
      out = digits.top(out, value[topWord] << (64 - topBits), topBits);
      for (uint32_t w = topWord; w-- > 0;)
        out = digits.word(out, value[w]);
    }
    *out++ = ' ';
  }
  std::memcpy(out, entry.id.characters, sizeof(entry.id.characters));
  out += entry.id.length;
  *out++ = '\n';
  return out;
}

/// Appends "#", the time in decimal and a newline. The model's time is an
/// unsigned count: VCD readers accept no negative times.
char *writeTimestepToBuffer(uint64_t time, char *out) {
  char digits[20];
  char *first = digits + sizeof(digits);
  do {
    *--first = static_cast<char>('0' + time % 10);
    time /= 10;
  } while (time);
  *out++ = '#';
  size_t count = digits + sizeof(digits) - first;
  std::memcpy(out, first, count);
  out += count;
  *out++ = '\n';
  return out;
}

/// Appends the lines of the records of `buffer` and the timestamps between
/// them.
template <typename Digits>
char *appendBufferLines(char *out, const Digits &digits,
                        const TraceBuffer &buffer, int64_t &currentStep,
                        const std::vector<VCDSignalTableEntry> &table,
                        MalformedBufferCallback onMalformed) {
  walkTraceRecords(
      buffer, currentStep, table.data(), table.size(),
      [&out, &digits](const VCDSignalTableEntry &entry, const uint64_t *value) {
        out = appendValueLine(out, entry, value, digits);
      },
      [&out](int64_t time) {
        out = writeTimestepToBuffer(static_cast<uint64_t>(time), out);
      },
      onMalformed);
  return out;
}

#if QUORV_TAV_AVX2_DIGITS
// Flattened so that the vector code is inlined into the walk: functions
// built for AVX2 cannot be inlined into the walk's baseline instantiation.
__attribute__((target("avx2"), flatten)) char *
appendBufferLinesAVX2(char *out, const TraceBuffer &buffer,
                      int64_t &currentStep,
                      const std::vector<VCDSignalTableEntry> &table,
                      MalformedBufferCallback onMalformed) {
  return appendBufferLines(out, AVX2Digits(), buffer, currentStep, table,
                           onMalformed);
}
#endif

/// `appendBufferLines` with the widest digits this processor has.
char *appendBufferLinesFastest(char *out, const TraceBuffer &buffer,
                               int64_t &currentStep,
                               const std::vector<VCDSignalTableEntry> &table,
                               MalformedBufferCallback onMalformed) {
#if QUORV_TAV_AVX2_DIGITS
  if (processorHasAVX2())
    return appendBufferLinesAVX2(out, buffer, currentStep, table, onMalformed);
#endif
  return appendBufferLines(out, TableDigits(), buffer, currentStep, table,
                           onMalformed);
}

} // namespace

VCDTraceEncoder::VCDTraceEncoder(const TavRuntimeModelInfo *modelInfo,
                                 TavState *state,
                                 const std::string &traceFilePath, bool debug)
    : TraceEncoder(modelInfo, state, 4, debug), traceFilePath(traceFilePath) {}

void VCDTraceEncoder::initSignalTable() {
  const TavModelTraceInfo *traceInfo = modelInfo->traceInfo;
  signalTable.reserve(traceInfo->numTraceTaps);
  for (uint64_t i = 0; i < traceInfo->numTraceTaps; ++i)
    signalTable.emplace_back(i, traceInfo->traceTaps[i].stateOffset,
                             traceInfo->traceTaps[i].typeBits);
}

// A declaration line is indented by its depth, but by no more than this:
// deeper than any design's hierarchy, and a bound that keeps the header of a
// name thousands of scopes deep linear in the name's length instead of
// growing with the square of its depth.
static constexpr size_t MaxDeclarationIndent = 64;

static void appendIndent(std::string &text, size_t depth) {
  text.append(std::min(depth, MaxDeclarationIndent), ' ');
}

void VCDTraceEncoder::createHierarchy(std::string &text) {
  struct Declarations final : SignalHierarchyVisitor {
    Declarations(VCDTraceEncoder &encoder, std::string &text)
        : encoder(encoder), text(text) {}
    void openScope(llvm::StringRef piece, size_t level) override {
      appendIndent(text, level);
      text += "$scope module ";
      appendShownName(text, piece);
      text += " $end\n";
    }
    void closeScope(size_t level) override {
      appendIndent(text, level);
      text += "$upscope $end\n";
    }
    void variable(uint64_t tapIndex, llvm::StringRef leaf,
                  size_t depth) override {
      const VCDSignalTableEntry &entry = encoder.signalTable[tapIndex];
      appendIndent(text, depth + 1);
      text += "$var wire ";
      text += std::to_string(entry.numBits);
      text += ' ';
      text += entry.id.str();
      text += ' ';
      appendShownName(text, leaf);
      text += " $end\n";
    }

    VCDTraceEncoder &encoder;
    std::string &text;
  };
  Declarations declarations(*this, text);
  walkSignalHierarchy(*modelInfo->traceInfo, declarations);
}

bool VCDTraceEncoder::initialize(const TavState *state) {
  if (!traceFile.open(traceFilePath, "VCD",
                      TraceFile::Accepts::AnythingWritable))
    return false;
  // Opened and claimed without a change to it: only now is an existing
  // file emptied.
  traceFile.truncate();
  if (debug)
    printDebugLine("Created VCD trace file: " + quoted(traceFilePath));

  initSignalTable();

  std::string text = "$version\n    Some cryptic TavRuntime magic\n$end\n"
                     "$timescale 1fs $end\n"
                     "$scope module ";
  appendShownModelName(text, modelInfo->modelName);
  text += " $end\n";
  createHierarchy(text);
  text += "$upscope $end\n$enddefinitions $end\n#0\n";

  // The lines are written as from trace records: each value is copied into
  // whole words first, the storage holding only its bytes. The bits above
  // the width in the top word are never read as digits.
  size_t bound = 0, maxWords = 0;
  for (const VCDSignalTableEntry &entry : signalTable) {
    size_t valueWords = (size_t(entry.numBits) + 63) / 64;
    bound += 64 * (1 + valueWords);
    maxWords = std::max(maxWords, valueWords);
  }
  size_t headerSize = text.size();
  text.resize(headerSize + bound);
  std::vector<uint64_t> value(std::max<size_t>(maxWords, 1));
  char *out = text.data() + headerSize;
  const auto *storage = reinterpret_cast<const unsigned char *>(state + 1);
  for (const VCDSignalTableEntry &entry : signalTable) {
    std::memcpy(value.data(), storage + entry.stateOffset,
                (size_t(entry.numBits) + 7) / 8);
    out = appendValueLine(out, entry, value.data(), TableDigits());
  }
  text.resize(out - text.data());
  traceFile.writeOnSimulationThread(text.data(), text.size());
  return true;
}

void VCDTraceEncoder::startUpWorker() { currentStep = -1; }

void VCDTraceEncoder::encode(TraceBuffer &buffer) {
  // A record of r words writes nothing beyond 64 * r characters from the
  // start of its line: a vector of w bits has r - 1 = ceil(w / 64) value
  // words and its stores reach 1 + 64 * (r - 1) + 16 characters at most, a
  // scalar takes two words for at most 17, a 0-bit signal one word for at
  // most 19. So one reservation covers the whole buffer and the lines below
  // need no bounds checks of their own.
  size_t bound = size_t(buffer.size) * 64 +
                 (buffer.stepMarkers.size() + 1) * TimestampLineMax;
  encodeBuffer.resize_for_overwrite(bound);
  char *const begin = encodeBuffer.data();
  char *out = appendBufferLinesFastest(
      begin, buffer, currentStep, signalTable, [this](llvm::StringRef what) {
        reportMalformedBuffer("VCD", traceFilePath, what);
      });
  assert(size_t(out - begin) <= bound && "encode overran its reservation");
  // Each buffer goes to the kernel as soon as it is text: a crash of the
  // host then loses only the buffers still queued and the one lent to the
  // model, and a failed write is reported while the run goes on.
  traceFile.write(begin, out - begin);
  encodeBuffer.clear();
}

void VCDTraceEncoder::finalize(const TavState *state) {
  if (!traceFile.isOpen())
    return;
  uint64_t time = simulationTime(state);
  char line[TimestampLineMax];
  char *end = writeTimestepToBuffer(time, line);
  traceFile.writeOnSimulationThread(line, end - line);
  traceFile.close();
}

// Nothing of the parent's waits in a buffer of ours: the descriptor goes
// without a write.
void VCDTraceEncoder::abandonOutput() { traceFile.leave(); }

} // namespace quorv::tav::runtime::impl
