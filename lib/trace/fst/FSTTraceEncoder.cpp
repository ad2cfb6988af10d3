//===- FSTTraceEncoder.cpp - Trace buffers to an FST file -----------------===//

#include "trace/fst/FSTTraceEncoder.h"
#include "support/BinaryDigits.h"
#include "support/Messages.h"
#include "trace/SignalHierarchy.h"
#include "trace/TraceRecords.h"
#include "trace/fst/FSTBlockMemory.h"

#include "fstapi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorv::tav::runtime::impl {

namespace {

/// FST keeps a variable of length 0 for values of varying length, so a
/// signal without bits is declared as one bit that reads 0, as gtkwave's
/// vcd2fst converts the VCD writer's 0-bit signals.
uint32_t declaredBits(uint32_t numBits) { return std::max(numBits, 1u); }

/// Records that the buffers hold together.
constexpr uint64_t BufferedBytes = uint64_t(8) << 20;

/// Enough buffers to hold `BufferedBytes` of records, 4 to 64: while the
/// worker flushes a block, which takes it several times as long as a buffer
/// does, the simulation fills the others instead of waiting for it.
uint32_t bufferCount(const TavRuntimeModelInfo *modelInfo) {
  uint64_t bufferBytes =
      8 * std::max<uint64_t>(modelInfo->traceInfo->traceBufferCapacity, 1);
  return uint32_t(std::clamp<uint64_t>(
      (BufferedBytes + bufferBytes - 1) / bufferBytes, 4, 64));
}

} // namespace

FSTTraceEncoder::FSTTraceEncoder(const TavRuntimeModelInfo *modelInfo,
                                 TavState *state,
                                 const std::string &traceFilePath, bool debug,
                                 uint32_t flushThreads)
    : TraceEncoder(modelInfo, state, bufferCount(modelInfo), debug),
      traceFilePath(traceFilePath), flushThreads(flushThreads) {
  setTracePath(traceFilePath);
}

FSTTraceEncoder::~FSTTraceEncoder() { closeWriter(); }

uint32_t FSTTraceEncoder::defaultFlushThreads() {
  // Half the usable cores leaves the simulation and the other traces
  // theirs; past 8 a block is written no faster.
  return std::clamp<uint32_t>((FSTBlockPacker::usableCores() + 1) / 2, 1, 8);
}

void FSTTraceEncoder::onFileFailure(void *encoder, int error) {
  static_cast<FSTTraceEncoder *>(encoder)->traceFile.reportWriteFailure(error);
}

void FSTTraceEncoder::closeWriter(bool keepPacker) {
  // Closing writes the last block and the hierarchy; without it the file
  // cannot be read at all. The packer's threads end after the last block.
  if (writer) {
    FSTWriterFiles::Scope scope(*files);
    fstWriterClose(writer);
    // After a failed write of any of the writer's files the file holds
    // blocks that were never written whole, or times and values read back
    // from a scratch file that was: bytes a reader cannot trust, so none
    // are left.
    // A cut that fails too leaves nothing more to do: the error line is out.
    // A whole file written beside the old one is dropped, the old one kept.
    if (traceFile.status().writeFailed && traceFile.isOpen() &&
        !traceFile.isWritingWhole() && ::ftruncate(traceFile.fd(), 0) != 0)
      errno = 0;
  }
  writer = nullptr;
  if (!keepPacker)
    packer.reset();
}

void FSTTraceEncoder::declareSignals() {
  struct Declarations final : SignalHierarchyVisitor {
    explicit Declarations(FSTTraceEncoder &encoder) : encoder(encoder) {}
    void openScope(llvm::StringRef piece, size_t) override {
      shown.clear();
      appendShownName(shown, piece);
      fstWriterSetScope(encoder.writer, FST_ST_VCD_MODULE, shown.c_str(),
                        nullptr);
    }
    void closeScope(size_t) override { fstWriterSetUpscope(encoder.writer); }
    void variable(uint64_t tapIndex, llvm::StringRef leaf, size_t) override {
      Signal &signal = encoder.signalTable[tapIndex];
      shown.clear();
      appendShownName(shown, leaf);
      // Handle 0 asks for a new variable; any other makes an alias.
      signal.handle = fstWriterCreateVar(
          encoder.writer, FST_VT_VCD_WIRE, FST_VD_IMPLICIT,
          declaredBits(signal.numBits), shown.c_str(), signal.handle);
    }

    FSTTraceEncoder &encoder;
    std::string shown;
  };

  std::string shown;
  appendShownModelName(shown, modelInfo->modelName);
  fstWriterSetScope(writer, FST_ST_VCD_MODULE, shown.c_str(), nullptr);
  Declarations declarations(*this);
  const TapSelection &chosen = selection();
  walkSignalHierarchy(
      *modelInfo->traceInfo, declarations,
      [&chosen](uint64_t name) { return chosen.isDeclared(name); });
  fstWriterSetUpscope(writer);
}

bool FSTTraceEncoder::initialize(const TavState *state) {
  traceFile.emptyOnWriteFailure();
  if (!traceFile.open(firstFilePath(), "FST",
                      TraceFile::Accepts::RegularFilesOnly))
    return false;
  const TavModelTraceInfo *traceInfo = modelInfo->traceInfo;
  signalTable.reserve(traceInfo->numTraceTaps);
  uint32_t maxBits = 1;
  for (uint64_t i = 0; i < traceInfo->numTraceTaps; ++i) {
    const TavTraceTap &tap = traceInfo->traceTaps[i];
    signalTable.push_back({tap.stateOffset, tap.typeBits, 0});
    maxBits = std::max(maxBits, tap.typeBits);
  }
  valueText = std::make_unique<char[]>(maxBits);
  int error = 0;
  if (!createWriter(true, error)) {
    traceFile.abandon(error);
    return false;
  }

  if (!beginsAtInitialization())
    return true;
  // The initial values are the changes of the first time step.
  FSTWriterFiles::Scope scope(*files);
  emitTimeChange(initialTime());
  lastTimeChange = initialTime();
  valuesEmitted = true;
  const auto *storage = reinterpret_cast<const unsigned char *>(state + 1);
  for (const Signal &signal : signalTable)
    if (selection().isTraced(&signal - signalTable.data()))
      emitValue(signal, storage + signal.stateOffset);
  return true;
}

bool FSTTraceEncoder::createWriter(bool first, int &error) {
  files.reset();
  files = std::make_unique<FSTWriterFiles>(traceFile.path(), traceFile.fd(),
                                           onFileFailure, this, debug);
  FSTWriterFiles::Scope scope(*files);
  errno = 0;
  writer = fstWriterCreate(traceFile.path().c_str(), /*use_compressed_hier=*/1);
  if (!writer) {
    // The reason is the open that failed: the library's clean-up after it
    // leaves errno to whatever it called last.
    error = files->openError() ? files->openError() : errno;
    return false;
  }
  // The writer exists, its side and scratch files with it: only now is an
  // existing file cut back, to what the writer has written into it.
  traceFile.truncate();
  if (debug && first)
    printDebugLine("Created FST trace file: " + quoted(traceFile.path()));
  fstWriterSetParallelMode(writer, 0);
  fstWriterSetPackType(writer, FST_WR_PT_LZ4);
  fstWriterSetBlockSize(writer, blockSize);
  if (flushThreads > 0) {
    // The next piece's writer takes the packer of the one before, and the
    // memory it packed blocks in.
    if (!packer)
      packer = std::make_unique<FSTBlockPacker>(flushThreads);
    fstWriterSetBlockPacker(writer, packer->handle());
    if (debug && first)
      printDebugLine("FST blocks are flushed on " +
                     std::to_string(packer->numThreads()) + " thread(s).");
  }
  fstWriterSetTimescale(writer, -15);
  fstWriterSetVersion(writer, "Some cryptic TavRuntime magic");
  // The library stops the file's growth itself, at the first block flush
  // that takes it to the limit or past; the time then is found by
  // `emitTimeChange`. The limit counts the pieces before this one too.
  // It reads 0 as no limit at all; as every file takes a byte, 1 stops it
  // where 0 would.
  if (sizeLimit())
    fstWriterSetDumpSizeLimit(
        writer,
        std::max<uint64_t>(
            *sizeLimit() - std::min(*sizeLimit(), earlierPiecesBytes), 1));
  // Handle 0 declares a tap's first name anew.
  for (Signal &signal : signalTable)
    signal.handle = 0;
  declareSignals();
  if (packer)
    packer->reserve(uint32_t(signalTable.size()));
  return true;
}

void FSTTraceEncoder::emitTimeChange(uint64_t time) {
  fstWriterEmitTimeChange(writer, time);
  if (sizeLimit() && !limitMetAt && fstWriterGetDumpSizeLimitReached(writer))
    limitMetAt = time;
}

void FSTTraceEncoder::closeAtSizeLimit() {
  if (!limitMetAt || sizeLimitReached())
    return;
  closeWriter();
  reachSizeLimit(*limitMetAt);
}

void FSTTraceEncoder::startUpWorker() { currentStep = -1; }

void FSTTraceEncoder::emitValue(const Signal &signal,
                                const unsigned char *bytes) {
  // The writer's own word-vector entry point holds each word in 32 bits, so
  // the digits are spelled here.
  if (signal.numBits == 0)
    valueText[0] = '0';
  else
    writeBinaryDigits(valueText.get(), bytes, signal.numBits);
  fstWriterEmitValueChange(writer, signal.handle, valueText.get());
}

void FSTTraceEncoder::encode(TraceBuffer &buffer) {
  // Without a writer a piece could not be begun, which was reported.
  if (sizeLimitReached() || !writer)
    return;
  FSTWriterFiles::Scope scope(*files);
  if (buffer.section != TraceSection::Changes)
    encodeSection(buffer);
  else if (const uint32_t *skipped = skippedRecordWords())
    encodeChanges(buffer, TracedTapsOnly{skipped});
  else
    encodeChanges(buffer, EveryTap());
  closeAtSizeLimit();
  // The file grows by a block at a time, which its descriptor's offset,
  // shared with the writer's stream, has reached.
  if (splitSize() && writer) {
    off_t at = ::lseek(traceFile.fd(), 0, SEEK_CUR);
    if (at > 0)
      countPieceBytes(uint64_t(at));
  }
}

template <typename IsTraced>
void FSTTraceEncoder::encodeChanges(const TraceBuffer &buffer,
                                    IsTraced isTraced) {
  walkTraceRecords(
      buffer, currentStep, signalTable.data(), signalTable.size(),
      [this](const Signal &signal, const uint64_t *value) {
        if (heldTime)
          emitHeldTimeInNewBlock();
        emitValue(signal, reinterpret_cast<const unsigned char *>(value));
      },
      // The model's time is an unsigned count, as in the VCD writer.
      [this](int64_t time) { emitTime(static_cast<uint64_t>(time)); },
      [this](llvm::StringRef what) {
        reportMalformedBuffer("FST", traceFile.path(), what);
      },
      isTraced);
}

void FSTTraceEncoder::emitUnknownValues() {
  for (const Signal &signal : signalTable) {
    if (!selection().isTraced(&signal - signalTable.data()))
      continue;
    std::memset(valueText.get(), 'x', declaredBits(signal.numBits));
    fstWriterEmitValueChange(writer, signal.handle, valueText.get());
  }
}

void FSTTraceEncoder::encodeSection(const TraceBuffer &buffer) {
  valuesEmitted = true;
  uint64_t time = static_cast<uint64_t>(buffer.firstTime);
  if (lastTimeChange != time)
    emitTime(time);
  // The dump's change and the values begin the block that a flush asked
  // for, at their time.
  if (heldTime)
    emitHeldTimeInNewBlock();
  if (buffer.section == TraceSection::DumpOff) {
    fstWriterEmitDumpActive(writer, 0);
    emitUnknownValues();
  } else {
    if (buffer.section == TraceSection::DumpOn)
      fstWriterEmitDumpActive(writer, 1);
    // The records are the snapshot's: a traced tap each, no step markers.
    int64_t step = buffer.firstStep;
    walkTraceRecords(
        buffer, step, signalTable.data(), signalTable.size(),
        [this](const Signal &signal, const uint64_t *value) {
          emitValue(signal, reinterpret_cast<const unsigned char *>(value));
        },
        [](int64_t) {},
        [this](llvm::StringRef what) {
          reportMalformedBuffer("FST", traceFile.path(), what);
        });
  }
  currentStep = buffer.firstStep;
}

// The writer holds the changes since its last block in memory and writes
// them, as a block of their own, when it is told to at a time change: the
// new block begins at that time. Closing drops a last block that holds no
// value change, and the times in it with the block, so the block is begun
// only at a time that changes follow: the times after a flush wait until a
// change comes, or until the end, where they join the block before.
void FSTTraceEncoder::flushOutput(uint64_t) { flushRequested = true; }

void FSTTraceEncoder::emitTime(uint64_t time) {
  lastTimeChange = time;
  if (!flushRequested) {
    emitTimeChange(time);
    return;
  }
  if (heldTime)
    emitTimeChange(*heldTime);
  heldTime = time;
}

void FSTTraceEncoder::emitHeldTimeInNewBlock() {
  fstWriterFlushContext(writer);
  emitTimeChange(*heldTime);
  heldTime.reset();
  flushRequested = false;
  // A block that ends because the host flushed, unlike one that is full,
  // may be the last for a while: its memory goes back to the system, and
  // the next block takes it again.
  fstWriterReleaseBlockMemory(writer);
  if (packer)
    packer->releaseMemory();
}

void FSTTraceEncoder::finalize(const TavState *state) {
  // A writer closed at the size limit leaves the file to close.
  if (writer) {
    completeWriter(simulationTime(state));
    if (limitMetAt)
      reachSizeLimit(*limitMetAt);
  }
  // A recorded file written as a new one takes the old one's place.
  traceFile.commitWhole(false);
  traceFile.close();
}

// A failure inside the library's own call on this thread leaves the writer
// in the middle of an operation, and closing it would go on from there.
bool FSTTraceEncoder::canCloseOutputOnFailingWorker() const {
  return !files || !files->isInUseOnThisThread();
}

void FSTTraceEncoder::completeWriter(uint64_t time, bool keepPacker) {
  {
    FSTWriterFiles::Scope scope(*files);
    if (heldTime)
      emitTimeChange(*heldTime);
    heldTime.reset();
    flushRequested = false;
    emitTimeChange(time);
    // The writer drops a file's only block when it holds no value, and
    // the file with it: a trace that never wrote one (its window never
    // opened) gives every signal as unknown at its last time instead.
    if (!valuesEmitted)
      emitUnknownValues();
  }
  closeWriter(keepPacker);
}

bool FSTTraceEncoder::beginPiece(const std::string &path, uint64_t time,
                                 TraceFile::Identity &closed) {
  // The next file is opened before the piece is completed, since once its
  // writer has closed the trace cannot go on in it; but it is given its
  // name only after: a run killed in between leaves no empty last piece.
  if (!traceFile.moveTo(path, TraceFile::Accepts::RegularFilesOnly, closed,
                        /*nameLater=*/true))
    return false;
  KeptBlockMemory keptForTheNextWriter;
  if (writer)
    completeWriter(time, /*keepPacker=*/true);
  // A write that failed while the piece was completed leaves it empty, as
  // the close of a writer leaves its file; the descriptor is the next
  // piece's by now.
  if (traceFile.hasWriteFailed()) {
    int fd = ::open(closed.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat status;
    if (fd >= 0 && ::fstat(fd, &status) == 0 && status.st_ino == closed.inode &&
        status.st_dev == closed.device)
      (void)::ftruncate(fd, 0);
    if (fd >= 0)
      ::close(fd);
  }
  traceFile.giveName();
  struct stat status;
  if (::stat(closed.path.c_str(), &status) == 0 &&
      status.st_ino == closed.inode && status.st_dev == closed.device)
    earlierPiecesBytes += uint64_t(status.st_size);
  pieceOpened();
  lastTimeChange.reset();
  valuesEmitted = false;
  int error = 0;
  if (!createWriter(false, error)) {
    // The piece is complete, but no other can be written: the trace ends
    // as after a failed write.
    traceFile.reportWriteFailure(error ? error : errno);
    writer = nullptr;
  }
  return true;
}

void FSTTraceEncoder::closeOutputBeforeAbort() {
  // As at the end of a trace that never wrote a value: the file is kept.
  if (writer && !valuesEmitted) {
    FSTWriterFiles::Scope scope(*files);
    emitTimeChange(lastTimeChange.value_or(0));
    emitUnknownValues();
  }
  closeWriter();
}

bool FSTTraceEncoder::beginRecordedFile(bool, bool) {
  // After a failed write the file keeps what it holds, as any trace does.
  if (!traceFile.isOpen() || traceFile.status().writeFailed)
    return false;
  if (!writer) {
    // The writer closed the file at the write before: the file is made anew
    // by a writer of its own, as a new file that replaces it once closed.
    if (!traceFile.beginWhole())
      return false;
    int error = 0;
    if (!createWriter(false, error)) {
      traceFile.reportWriteFailure(error ? error : errno);
      traceFile.commitWhole(isWritingBeforeAbort());
      writer = nullptr;
      return false;
    }
  }
  currentStep = -1;
  lastTimeChange.reset();
  heldTime.reset();
  flushRequested = false;
  valuesEmitted = false;
  return true;
}

void FSTTraceEncoder::endRecordedFile(uint64_t time) {
  if (!writer) {
    traceFile.commitWhole(isWritingBeforeAbort());
    return;
  }
  {
    FSTWriterFiles::Scope scope(*files);
    emitTimeChange(time);
    if (!valuesEmitted)
      emitUnknownValues();
  }
  closeWriter();
  traceFile.commitWhole(isWritingBeforeAbort());
}

void FSTTraceEncoder::reportMalformed(llvm::StringRef what) {
  reportMalformedBuffer("FST", traceFile.path(), what);
}

// The writer library has no way to let go of a file without writing its
// blocks, so in a forked child its context is left behind: a little memory
// of a process that holds the parent's state anyway. So is the packer,
// whose threads are the parent's: a join would wait for them forever.
void FSTTraceEncoder::abandonOutput() {
  writer = nullptr;
  (void)packer.release();
}

} // namespace quorv::tav::runtime::impl
