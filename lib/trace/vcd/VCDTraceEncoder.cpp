//===- VCDTraceEncoder.cpp - Trace buffers to a VCD file ------------------===//

#include "trace/vcd/VCDTraceEncoder.h"
#include "support/BinaryDigits.h"
#include "support/Messages.h"
#include "support/ProcessorFeatures.h"
#include "trace/SignalHierarchy.h"
#include "trace/StorageSnapshot.h"
#include "trace/TraceRecords.h"

#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/Support/Compiler.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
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

/// Appends the line of `entry` as unknown, as a dump turned off shows it:
/// "x" and the code for one bit, "bx " and the code for any other width.
/// Writes nothing beyond 20 characters from `out`.
char *appendUnknownLine(char *out, const VCDSignalTableEntry &entry) {
  if (entry.numBits == 1) {
    *out++ = 'x';
  } else {
    std::memcpy(out, "bx ", 3);
    out += 3;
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

/// Where the last timestamp line of a text starts, and its time.
struct LastStamp {
  const char *&line;
  uint64_t &time;
};

/// A text written out in slices of whole steps: at a timestamp line that
/// would begin at or past the address `full`, `writeOut(end)` writes the
/// text so far and returns where the line goes instead. A text written whole
/// is never full.
struct TextSlice {
  uintptr_t full = UINTPTR_MAX;
  llvm::function_ref<char *(char *)> writeOut;
};

/// Appends the lines of the records of `buffer` of the taps that `isTraced`
/// accepts, and the timestamps between them.
template <typename Digits, typename IsTraced>
char *appendBufferLines(char *out, const Digits &digits,
                        const TraceBuffer &buffer, int64_t &currentStep,
                        const std::vector<VCDSignalTableEntry> &table,
                        IsTraced isTraced, LastStamp stamp,
                        MalformedBufferCallback onMalformed,
                        const TextSlice &slice) {
  walkTraceRecords(
      buffer, currentStep, table.data(), table.size(),
      [&out, &digits](const VCDSignalTableEntry &entry, const uint64_t *value) {
        out = appendValueLine(out, entry, value, digits);
      },
      [&out, stamp, &slice](uint64_t time) {
        if (LLVM_UNLIKELY(uintptr_t(out) >= slice.full))
          out = slice.writeOut(out);
        stamp.line = out;
        stamp.time = time;
        out = writeTimestepToBuffer(time, out);
      },
      onMalformed, isTraced);
  return out;
}

#if QUORV_TAV_AVX2_DIGITS
// Flattened so that the vector code is inlined into the walk: functions
// built for AVX2 cannot be inlined into the walk's baseline instantiation.
template <typename IsTraced>
__attribute__((target("avx2"), flatten)) char *appendBufferLinesAVX2(
    char *out, const TraceBuffer &buffer, int64_t &currentStep,
    const std::vector<VCDSignalTableEntry> &table, IsTraced isTraced,
    LastStamp stamp, MalformedBufferCallback onMalformed,
    const TextSlice &slice) {
  return appendBufferLines(out, AVX2Digits(), buffer, currentStep, table,
                           isTraced, stamp, onMalformed, slice);
}
#endif

/// `appendBufferLines` with the widest digits this processor has.
template <typename IsTraced>
char *appendBufferLinesFastest(char *out, const TraceBuffer &buffer,
                               int64_t &currentStep,
                               const std::vector<VCDSignalTableEntry> &table,
                               IsTraced isTraced, LastStamp stamp,
                               MalformedBufferCallback onMalformed,
                               const TextSlice &slice = TextSlice()) {
#if QUORV_TAV_AVX2_DIGITS
  if (processorHasAVX2())
    return appendBufferLinesAVX2(out, buffer, currentStep, table, isTraced,
                                 stamp, onMalformed, slice);
#endif
  return appendBufferLines(out, TableDigits(), buffer, currentStep, table,
                           isTraced, stamp, onMalformed, slice);
}

/// The start of the last timestamp line of `text` that starts at an index
/// from `from` to `at`; null if none does. A timestamp line is the only one
/// that begins with '#'; the text begins at the start of a line.
const char *lastStampLineUpTo(const char *text, size_t from, size_t at) {
  for (size_t p = at + 1; p-- > from;)
    if (text[p] == '#' && (p == 0 || text[p - 1] == '\n'))
      return text + p;
  return nullptr;
}

/// The time of the timestamp line at `line`.
uint64_t stampTime(const char *line) {
  uint64_t time = 0;
  for (const char *digit = line + 1; *digit != '\n'; ++digit)
    time = time * 10 + uint64_t(*digit - '0');
  return time;
}

/// The text a slice of a buffer's changes takes before it is written: the
/// processor's level 2 cache, so that the kernel copies most of it from
/// there, from 256 KiB to 2 MiB; 1 MiB where the cache's size is unknown.
/// Smaller slices cost more in write calls than they save.
size_t textSliceBytes() {
  long cache = ::sysconf(_SC_LEVEL2_CACHE_SIZE);
  if (cache <= 0)
    return size_t(1) << 20;
  return std::clamp<size_t>(size_t(cache), size_t(256) << 10, size_t(2) << 20);
}

/// Buffers of a VCD trace: two, so that the model fills one while the
/// worker encodes the other, and as many as 4 where that keeps their
/// records within 1 MiB, to absorb runs of steps that outpace the worker.
uint32_t vcdBufferCount(const TavRuntimeModelInfo *modelInfo) {
  uint64_t bufferBytes = 8 * (modelInfo->traceInfo->traceBufferCapacity + 1);
  uint64_t fitting = (uint64_t(1) << 20) / bufferBytes;
  return uint32_t(std::clamp<uint64_t>(fitting, 2, 4));
}

} // namespace

VCDTraceEncoder::VCDTraceEncoder(const TavRuntimeModelInfo *modelInfo,
                                 TavState *state,
                                 const std::string &traceFilePath, bool debug)
    : TraceEncoder(modelInfo, state, vcdBufferCount(modelInfo), debug),
      traceFilePath(traceFilePath), sliceBytes(textSliceBytes()) {
  setTracePath(traceFilePath);
}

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
  const TapSelection &chosen = selection();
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
  walkSignalHierarchy(
      *modelInfo->traceInfo, declarations,
      [&chosen](uint64_t name) { return chosen.isDeclared(name); });
}

std::string VCDTraceEncoder::headerLines() {
  std::string text = "$version\n    Some cryptic TavRuntime magic\n$end\n"
                     "$timescale 1fs $end\n"
                     "$scope module ";
  appendShownModelName(text, modelInfo->modelName);
  text += " $end\n";
  createHierarchy(text);
  text += "$upscope $end\n$enddefinitions $end\n";
  return text;
}

bool VCDTraceEncoder::initialize(const TavState *state) {
  if (!traceFile.open(firstFilePath(), "VCD",
                      TraceFile::Accepts::AnythingWritable))
    return false;
  // Opened and claimed without a change to it: only now is an existing
  // file emptied.
  traceFile.truncate();
  // A file written anew at each write has no stream to reserve for.
  if (!keepsLastStretch())
    traceFile.reserveAhead(sizeLimit());
  if (debug)
    printDebugLine("Created VCD trace file: " + quoted(firstFilePath()));

  initSignalTable();

  std::string text = headerLines();
  size_t headerSize = text.size();
  headerBytes = headerSize;
  if (!beginsAtInitialization()) {
    writeText(text.data(), text.size(), Stamp(), true, headerSize);
    // A recorded file is written anew, as a new file, at each write.
    recordedHeader = std::move(text);
    return true;
  }
  text += '#' + std::to_string(initialTime()) + '\n';

  // The lines are written as from trace records, the storage's values
  // copied into whole words first.
  StorageSnapshot values(*modelInfo->traceInfo, selection());
  std::vector<uint64_t> records(values.numWords());
  values.read(state, records.data());
  size_t valuesAt = text.size();
  text.resize(valuesAt + 64 * records.size());
  char *out = text.data() + valuesAt;
  for (size_t p = 0; p < records.size();) {
    const VCDSignalTableEntry &entry = signalTable[records[p]];
    out = appendValueLine(out, entry, &records[p + 1], TableDigits());
    p += entry.recordWords;
  }
  text.resize(out - text.data());
  Stamp stamp;
  stamp.line = text.data() + headerSize;
  stamp.time = initialTime();
  writeText(text.data(), text.size(), stamp, true, headerSize);
  return true;
}

void VCDTraceEncoder::writeText(const char *text, size_t size,
                                const Stamp &stamp, bool onSimulationThread,
                                size_t whole) {
  // After a failed write nothing reaches the file: what it holds is not
  // known to the byte, so it is neither counted against the limit nor cut
  // back, which could only extend it.
  if (traceFile.status().writeFailed)
    return;
  const std::optional<uint64_t> &limit = sizeLimit();
  size_t length = size;
  bool cutBack = false;
  uint64_t cutTime = 0;
  // The limit counts the bytes of every piece.
  uint64_t counted = earlierPiecesBytes + bytesWritten;
  if (limit && counted + size > *limit && size > whole) {
    // The byte at `room` is the first past the limit: the step it belongs
    // to does not fit, nor does any after it.
    size_t room = *limit > counted ? size_t(*limit - counted) : 0;
    room = std::max(room, whole);
    if (const char *cut = lastStampLineUpTo(text, whole, room)) {
      length = size_t(cut - text);
      cutTime = stampTime(cut);
    } else {
      // The step began before this text.
      length = whole;
      cutBack = lastStampTime.has_value();
      cutTime = lastStampTime.value_or(0);
    }
  }
  if (length > 0 &&
      !(onSimulationThread ? traceFile.writeOnSimulationThread(text, length)
                           : traceFile.write(text, length)))
    return;
  if (stamp.line && size_t(stamp.line - text) < length) {
    lastStampTime = stamp.time;
    lastStampOffset = bytesWritten + uint64_t(stamp.line - text);
  }
  bytesWritten += length;
  if (splitSize())
    countPieceBytes(bytesWritten);
  if (length == size)
    return;
  if (cutBack && lastStampOffset < bytesWritten && traceFile.isRegularFile()) {
    if (::ftruncate(traceFile.fd(), off_t(lastStampOffset)) != 0)
      traceFile.reportWriteFailure(errno);
    bytesWritten = lastStampOffset;
  }
  reachSizeLimit(cutTime);
}

void VCDTraceEncoder::startUpWorker() {
  // The values a restored storage begins with are stamped with its time
  // already, as a window's opening stamps them: the steps after it go on
  // under that line. A trace from time 0 stamps its first step again.
  currentStep = beginsAtInitialization() && beginsAtRestoredTime() ? 0 : -1;
}

void VCDTraceEncoder::encode(TraceBuffer &buffer) {
  if (sizeLimitReached())
    return;
  // A record of r words writes nothing beyond 64 * r characters from the
  // start of its line: a vector of w bits has r - 1 = ceil(w / 64) value
  // words and its stores reach 1 + 64 * (r - 1) + 16 characters at most, a
  // scalar takes two words for at most 17, a 0-bit signal one word for at
  // most 19. So one reservation covers the whole buffer and the lines below
  // need no bounds checks of their own. A dump turned off writes a line of
  // at most 20 characters per signal, and two lines around them.
  size_t bound = size_t(buffer.size) * 64 +
                 (buffer.stepMarkers.size() + 1) * TimestampLineMax;
  if (buffer.section == TraceSection::DumpOff)
    bound += 20 * signalTable.size() + 16;
  else if (buffer.section != TraceSection::Changes)
    bound += 16;
  // The changes of a large buffer go out in slices of whole steps, each
  // written at the first timestamp line past `sliceBytes`: the text then
  // touches no more memory than a slice and a step, and stays in the cache
  // until the kernel has copied it.
  encodeBuffer.resize_for_overwrite(bound);
  char *const begin = encodeBuffer.data();
  Stamp stamp;
  char *out;
  if (buffer.section != TraceSection::Changes) {
    out = appendSection(begin, buffer, stamp);
  } else {
    auto onMalformed = [this](llvm::StringRef what) {
      reportMalformedBuffer("VCD", traceFile.path(), what);
    };
    auto writeSlice = [&](char *end) {
      if (!sizeLimitReached())
        writeText(begin, size_t(end - begin), stamp,
                  recordedOnSimulationThread);
      stamp = Stamp();
      return begin;
    };
    TextSlice slice{uintptr_t(begin + sliceBytes), writeSlice};
    LastStamp last{stamp.line, stamp.time};
    if (const uint32_t *skipped = skippedRecordWords())
      out = appendBufferLinesFastest(begin, buffer, currentStep, signalTable,
                                     TracedTapsOnly{skipped}, last, onMalformed,
                                     slice);
    else
      out = appendBufferLinesFastest(begin, buffer, currentStep, signalTable,
                                     EveryTap(), last, onMalformed, slice);
  }
  assert(size_t(out - begin) <= bound && "encode overran its reservation");
  // Each buffer goes to the kernel as soon as it is text: a crash of the
  // host then loses only the buffers still queued and the one lent to the
  // model, and a failed write is reported while the run goes on.
  if (!sizeLimitReached())
    writeText(begin, size_t(out - begin), stamp, recordedOnSimulationThread);
  encodeBuffer.clear();
}

char *VCDTraceEncoder::appendSection(char *out, const TraceBuffer &buffer,
                                     Stamp &stamp) {
  uint64_t time = buffer.firstTime;
  if (lastStampTime != time) {
    stamp.line = out;
    stamp.time = time;
    out = writeTimestepToBuffer(time, out);
  }
  auto append = [&out](llvm::StringRef text) {
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  };
  switch (buffer.section) {
  case TraceSection::DumpOff:
    append("$dumpoff\n");
    for (const VCDSignalTableEntry &entry : signalTable)
      if (selection().isTraced(&entry - signalTable.data()))
        out = appendUnknownLine(out, entry);
    append("$end\n");
    break;
  case TraceSection::DumpOn:
  case TraceSection::Values: {
    bool dumpOn = buffer.section == TraceSection::DumpOn;
    if (dumpOn)
      append("$dumpon\n");
    // The records are the snapshot's: a traced tap each, no step markers.
    int64_t step = buffer.firstStep;
    const char *ignored = nullptr;
    uint64_t ignoredTime = 0;
    out = appendBufferLinesFastest(
        out, buffer, step, signalTable, EveryTap(),
        LastStamp{ignored, ignoredTime}, [this](llvm::StringRef what) {
          reportMalformedBuffer("VCD", traceFile.path(), what);
        });
    if (dumpOn)
      append("$end\n");
    break;
  }
  case TraceSection::Changes:
    assert(false && "changes are not a section");
    break;
  }
  currentStep = buffer.firstStep;
  return out;
}

void VCDTraceEncoder::writeFinalLine(uint64_t time, bool onSimulationThread) {
  if (sizeLimitReached())
    return;
  Stamp stamp;
  stamp.time = time;
  char line[TimestampLineMax];
  stamp.line = line;
  char *end = writeTimestepToBuffer(stamp.time, line);
  writeText(line, size_t(end - line), stamp, onSimulationThread);
}

void VCDTraceEncoder::finalize(const TavState *state) {
  if (!traceFile.isOpen())
    return;
  writeFinalLine(simulationTime(state), true);
  // A recorded file written as a new one takes the old one's place.
  traceFile.commitWhole(false);
  traceFile.close();
}

bool VCDTraceEncoder::beginPiece(const std::string &path, uint64_t time,
                                 TraceFile::Identity &closed) {
  // Whole with its final line before the next file exists; should that
  // file not open, the trace goes on after the line, which changes no
  // value.
  writeFinalLine(time, false);
  if (sizeLimitReached())
    return false;
  // A piece is a whole file or none: one whose header does not fit in what
  // the limit leaves is not begun, and the trace ends at the cut.
  std::string text = headerLines();
  const std::optional<uint64_t> &limit = sizeLimit();
  if (limit && earlierPiecesBytes + bytesWritten + text.size() > *limit) {
    reachSizeLimit(time);
    return false;
  }
  if (!traceFile.moveTo(path, TraceFile::Accepts::AnythingWritable, closed))
    return false;
  traceFile.truncate();
  pieceOpened();
  earlierPiecesBytes += bytesWritten;
  bytesWritten = 0;
  lastStampTime.reset();
  lastStampOffset = 0;
  writeText(text.data(), text.size(), Stamp(), false, text.size());
  return true;
}

// Every byte is in the kernel already; only the space reserved past it is
// given back. Where traces are to outlive a signal, the file first ends as
// at the end of a trace, with its last time again; SIGPIPE is kept off the
// thread that writes it.
void VCDTraceEncoder::closeOutputBeforeAbort() {
  if (completesFilesBeforeAbort() && traceFile.isOpen() &&
      !sizeLimitReached() && lastStampTime) {
    Stamp stamp;
    stamp.time = *lastStampTime;
    char line[TimestampLineMax];
    stamp.line = line;
    char *end = writeTimestepToBuffer(stamp.time, line);
    writeText(line, size_t(end - line), stamp, true);
  }
  traceFile.releaseReservation();
}

// Nothing of the parent's waits in a buffer of ours: the descriptor goes
// without a write.
void VCDTraceEncoder::abandonOutput() { traceFile.leave(); }

bool VCDTraceEncoder::beginRecordedFile(bool onWorker, bool last) {
  // After a failed write the file keeps what it holds, as any trace does.
  if (!traceFile.isOpen() || traceFile.status().writeFailed)
    return false;
  if (!traceFile.isRegularFile()) {
    // A FIFO or a device cannot be rewritten: it takes the file once, at
    // the end, whole.
    if (!last || bytesWritten != headerBytes)
      return false;
  } else {
    // A new file, the header first, that replaces this one once complete:
    // a write cut short leaves the file the write before left, whole.
    if (!traceFile.beginWhole())
      return false;
    bytesWritten = 0;
    lastStampTime.reset();
    writeText(recordedHeader.data(), recordedHeader.size(), Stamp(), !onWorker,
              recordedHeader.size());
  }
  recordedOnSimulationThread = !onWorker;
  bytesWritten = headerBytes;
  lastStampTime.reset();
  lastStampOffset = 0;
  currentStep = -1;
  return true;
}

void VCDTraceEncoder::endRecordedFile(uint64_t time) {
  Stamp stamp;
  stamp.time = time;
  char line[TimestampLineMax];
  stamp.line = line;
  char *end = writeTimestepToBuffer(time, line);
  writeText(line, size_t(end - line), stamp, recordedOnSimulationThread);
  traceFile.commitWhole(isWritingBeforeAbort());
}

void VCDTraceEncoder::reportMalformed(llvm::StringRef what) {
  reportMalformedBuffer("VCD", traceFile.path(), what);
}

} // namespace quorv::tav::runtime::impl
