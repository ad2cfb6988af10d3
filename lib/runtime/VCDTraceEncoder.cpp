//===- VCDTraceEncoder.cpp - Trace buffers to a VCD file ------------------===//

#include "VCDTraceEncoder.h"
#include "Messages.h"
#include "SignalHierarchy.h"
#include "TraceRecords.h"

#include <cassert>
#include <cstring>

namespace quorv::tav::runtime::impl {

namespace {

/// Longest value line beside its bits: "b", " ", a 10-character code and the
/// newline, plus the slack of copying the code as a whole 16-byte array.
constexpr size_t ValueLineOverhead = 2 + sizeof(VCDSignalId::characters) + 1;
/// "#", 20 digits and the newline.
constexpr size_t TimestampLineMax = 22;

/// Appends the value line of `entry`, whose value is the bytes at `bytes`,
/// least significant first; reads ceil(numBits / 8) of them. The caller has
/// made room for numBits + ValueLineOverhead characters.
char *appendValueLine(char *out, const VCDSignalTableEntry &entry,
                      const unsigned char *bytes) {
  uint32_t numBits = entry.numBits;
  if (numBits == 1) {
    *out++ = static_cast<char>('0' + (bytes[0] & 1));
  } else {
    *out++ = 'b';
    if (numBits == 0)
      // A vector needs at least one digit to be a value change at all.
      *out++ = '0';
    else
      out = writeBinaryDigits(out, bytes, numBits);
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

} // namespace

VCDTraceEncoder::VCDTraceEncoder(const TavRuntimeModelInfo *modelInfo,
                                 TavState *state,
                                 const std::string &traceFilePath, bool debug)
    : TraceEncoder(modelInfo, state, 4, debug), traceFilePath(traceFilePath) {}

VCDTraceEncoder::~VCDTraceEncoder() {
  // Closing writes out what still waits in traceFileBuffer, which is
  // released before the stream.
  if (traceFile.is_open())
    traceFile.close();
}

void VCDTraceEncoder::initSignalTable() {
  const TavModelTraceInfo *traceInfo = modelInfo->traceInfo;
  signalTable.reserve(traceInfo->numTraceTaps);
  for (uint64_t i = 0; i < traceInfo->numTraceTaps; ++i)
    signalTable.emplace_back(i, traceInfo->traceTaps[i].stateOffset,
                             traceInfo->traceTaps[i].typeBits);
}

void VCDTraceEncoder::createHierarchy() {
  // The lines of one name go to the file in one write.
  struct Declarations final : SignalHierarchyVisitor {
    explicit Declarations(VCDTraceEncoder &encoder) : encoder(encoder) {}
    void openScope(llvm::StringRef piece, size_t level) override {
      text.append(level, ' ');
      text += "$scope module ";
      appendShownName(text, piece);
      text += " $end\n";
    }
    void closeScope(size_t level) override {
      text.append(level, ' ');
      text += "$upscope $end\n";
    }
    void variable(uint64_t tapIndex, llvm::StringRef leaf,
                  size_t depth) override {
      const VCDSignalTableEntry &entry = encoder.signalTable[tapIndex];
      text.append(depth + 1, ' ');
      text += "$var wire ";
      text += std::to_string(entry.numBits);
      text += ' ';
      text += entry.id.str();
      text += ' ';
      appendShownName(text, leaf);
      text += " $end\n";
      write();
    }
    void write() {
      encoder.traceFile.write(text.data(), text.size());
      text.clear();
    }

    VCDTraceEncoder &encoder;
    std::string text;
  };
  Declarations declarations(*this);
  walkSignalHierarchy(*modelInfo->traceInfo, declarations);
  declarations.write();
}

bool VCDTraceEncoder::initialize(const TavState *state) {
  traceFileBuffer = std::make_unique<char[]>(FileBufferSize);
  traceFile.rdbuf()->pubsetbuf(traceFileBuffer.get(), FileBufferSize);
  traceFile.open(traceFilePath,
                 std::ios::out | std::ios::trunc | std::ios::binary);
  if (!traceFile.is_open()) {
    printWarning("Unable to open VCD trace file " + quoted(traceFilePath) +
                 " for writing. No trace will be produced.");
    return false;
  }
  if (debug)
    printDebugLine("Created VCD trace file: " + quoted(traceFilePath));

  initSignalTable();

  std::string text = "$version\n    Some cryptic TavRuntime magic\n$end\n"
                     "$timescale 1fs $end\n"
                     "$scope module ";
  appendShownModelName(text, modelInfo->modelName);
  text += " $end\n";
  traceFile.write(text.data(), text.size());
  createHierarchy();
  static constexpr char definitionsEnd[] =
      "$upscope $end\n$enddefinitions $end\n#0\n";
  traceFile.write(definitionsEnd, sizeof(definitionsEnd) - 1);

  size_t bound = 0;
  for (const VCDSignalTableEntry &entry : signalTable)
    bound += entry.numBits + ValueLineOverhead;
  std::unique_ptr<char[]> initialValues(new char[bound]);
  char *out = initialValues.get();
  const auto *storage = reinterpret_cast<const unsigned char *>(state + 1);
  for (const VCDSignalTableEntry &entry : signalTable)
    out = appendValueLine(out, entry, storage + entry.stateOffset);
  traceFile.write(initialValues.get(), out - initialValues.get());
  traceFile.flush();
  return true;
}

void VCDTraceEncoder::startUpWorker() { currentStep = -1; }

void VCDTraceEncoder::encode(TraceBuffer &buffer) {
  // A record of r words yields at most 64 * r characters: a vector of w
  // bits has r - 1 >= w / 64 value words and 13 characters beside its
  // digits, a scalar takes two words for at most 12, a 0-bit signal one word
  // for at most 14. Copying a code as a whole array reaches at most 16
  // characters past the last line. So one reservation covers the whole
  // buffer and the lines below need no bounds checks of their own.
  size_t bound = size_t(buffer.size) * 64 + sizeof(VCDSignalId::characters) +
                 (buffer.stepMarkers.size() + 1) * TimestampLineMax;
  encodeBuffer.resize_for_overwrite(bound);
  char *const begin = encodeBuffer.data();
  char *out = begin;
  walkTraceRecords(
      buffer, currentStep, signalTable.data(), signalTable.size(),
      [&out](const VCDSignalTableEntry &entry, const uint64_t *value) {
        out = appendValueLine(out, entry,
                              reinterpret_cast<const unsigned char *>(value));
      },
      [&out](int64_t time) {
        out = writeTimestepToBuffer(static_cast<uint64_t>(time), out);
      },
      [this](const std::string &what) { reportMalformedRecord(what); });
  assert(size_t(out - begin) <= bound && "encode overran its reservation");
  traceFile.write(begin, out - begin);
  encodeBuffer.clear();
}

void VCDTraceEncoder::windDownWorker() {
  traceFile.flush();
  if (traceFile.fail())
    reportWriteFailure();
}

void VCDTraceEncoder::finalize(const TavState *state) {
  if (!traceFile.is_open())
    return;
  uint64_t time;
  std::memcpy(&time, state + 1, sizeof(time));
  char line[TimestampLineMax];
  char *end = writeTimestepToBuffer(time, line);
  traceFile.write(line, end - line);
  traceFile.close();
  if (traceFile.fail())
    reportWriteFailure();
}

void VCDTraceEncoder::reportMalformedRecord(const std::string &what) {
  if (malformedRecordReported)
    return;
  malformedRecordReported = true;
  printError("Malformed trace buffer for VCD trace file " +
             quoted(traceFilePath) + ": " + what +
             "; the rest of the buffer is dropped.");
}

void VCDTraceEncoder::reportWriteFailure() {
  if (writeFailureReported)
    return;
  writeFailureReported = true;
  printError("Failed to write VCD trace file " + quoted(traceFilePath) +
             "; the trace is incomplete.");
}

} // namespace quorv::tav::runtime::impl
