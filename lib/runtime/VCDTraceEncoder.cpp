//===- VCDTraceEncoder.cpp - Trace buffers to a VCD file ------------------===//

#include "VCDTraceEncoder.h"
#include "Messages.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quorv::tav::runtime::impl {

namespace {

/// The eight characters '0'/'1' of every byte value, most significant first.
struct BitText {
  constexpr BitText() : text{} {
    for (unsigned byte = 0; byte < 256; ++byte)
      for (unsigned bit = 0; bit < 8; ++bit)
        text[byte][bit] = (byte >> (7 - bit)) & 1 ? '1' : '0';
  }
  char text[256][8];
};
constexpr BitText bitTextGlobal;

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
    if (numBits == 0) {
      // A vector needs at least one digit to be a value change at all.
      *out++ = '0';
    } else {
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

/// A piece of a signal name as declarations show it: spaces become
/// underscores and unprintable bytes are dropped. A piece with nothing left
/// to show would leave the declaration without its name token, so it is
/// shown as "<EMPTY>" like an empty one.
void appendShownName(std::string &out, llvm::StringRef piece) {
  size_t start = out.size();
  for (char c : piece) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte == ' ')
      out += '_';
    else if (std::isprint(byte))
      out += c;
  }
  if (out.size() == start)
    out += "<EMPTY>";
}

/// One name of one tap.
struct SignalNameRef {
  uint64_t tapIndex;
  uint64_t nameOffset;
};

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
  const TavModelTraceInfo *traceInfo = modelInfo->traceInfo;
  uint64_t numTaps = traceInfo->numTraceTaps;
  if (numTaps == 0)
    return;
  const char *names = traceInfo->traceTapNames;

  std::vector<SignalNameRef> refs;
  refs.reserve(numTaps);
  for (uint64_t offset = 0, tap = 0; tap < numTaps;) {
    refs.push_back({tap, offset});
    offset += std::strlen(names + offset) + 1;
    if (offset > traceInfo->traceTaps[tap].nameOffset)
      ++tap;
  }
  // strcmp orders bytes as unsigned values, shorter prefixes first; names
  // sharing a path prefix end up next to each other, so each scope opens
  // once.
  std::stable_sort(refs.begin(), refs.end(),
                   [names](const SignalNameRef &a, const SignalNameRef &b) {
                     return std::strcmp(names + a.nameOffset,
                                        names + b.nameOffset) < 0;
                   });

  std::vector<llvm::StringRef> scopes;
  std::string text;
  auto closeScope = [&] {
    scopes.pop_back();
    text.append(scopes.size() + 1, ' ');
    text += "$upscope $end\n";
  };
  llvm::SmallVector<llvm::StringRef, 8> pieces;
  for (const SignalNameRef &ref : refs) {
    llvm::StringRef name(names + ref.nameOffset);
    pieces.clear();
    name.split(pieces, '/');
    llvm::StringRef leaf = pieces.pop_back_val();
    size_t depth = pieces.size();

    size_t common = 0;
    while (common < depth && common < scopes.size() &&
           pieces[common] == scopes[common])
      ++common;
    while (scopes.size() > common)
      closeScope();
    while (scopes.size() < depth) {
      text.append(scopes.size() + 1, ' ');
      text += "$scope module ";
      appendShownName(text, pieces[scopes.size()]);
      text += " $end\n";
      scopes.push_back(pieces[scopes.size()]);
    }
    const VCDSignalTableEntry &entry = signalTable[ref.tapIndex];
    text.append(depth + 1, ' ');
    text += "$var wire ";
    text += std::to_string(entry.numBits);
    text += ' ';
    text += entry.id.str();
    text += ' ';
    appendShownName(text, leaf);
    text += " $end\n";
    traceFile.write(text.data(), text.size());
    text.clear();
  }
  while (!scopes.empty())
    closeScope();
  traceFile.write(text.data(), text.size());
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
  if (modelInfo->modelName)
    appendShownName(text, modelInfo->modelName);
  else
    text += "<NULL>";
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
  const std::vector<TraceStepMarker> &markers = buffer.stepMarkers;
  // Every word yields at most 64 digits and every record at most the
  // overhead of a line, so one reservation covers the whole buffer and the
  // lines below need no bounds checks of their own.
  size_t size = buffer.size;
  size_t bound =
      size * (64 + ValueLineOverhead) + (markers.size() + 1) * TimestampLineMax;
  encodeBuffer.resize_for_overwrite(bound);
  char *const begin = encodeBuffer.data();
  char *out = begin;

  if (buffer.firstStep != currentStep) {
    currentStep = buffer.firstStep;
    out = writeTimestepToBuffer(static_cast<uint64_t>(buffer.firstTime), out);
  }

  const uint64_t *words = buffer.data.get();
  const VCDSignalTableEntry *table = signalTable.data();
  const size_t numSignals = signalTable.size();
  auto marker = markers.begin(), markersEnd = markers.end();
  for (size_t p = 0; p < size;) {
    uint64_t tapIndex = words[p];
    if (tapIndex >= numSignals) {
      reportMalformedRecord("a record names tap " + std::to_string(tapIndex) +
                            " of " + std::to_string(numSignals));
      break;
    }
    const VCDSignalTableEntry &entry = table[tapIndex];
    size_t recordWords = 1 + (size_t(entry.numBits) + 63) / 64;
    if (recordWords > size - p) {
      reportMalformedRecord("the record of tap " + std::to_string(tapIndex) +
                            " runs past the end of the buffer");
      break;
    }
    out = appendValueLine(
        out, entry, reinterpret_cast<const unsigned char *>(words + p + 1));
    p += recordWords;
    if (marker != markersEnd && marker->offset == p) {
      currentStep += marker->numSteps;
      out = writeTimestepToBuffer(static_cast<uint64_t>(marker->time), out);
      ++marker;
    }
  }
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
