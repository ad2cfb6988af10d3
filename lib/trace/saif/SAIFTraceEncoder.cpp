//===- SAIFTraceEncoder.cpp - Switching activity to a SAIF file -----------===//

#include "trace/saif/SAIFTraceEncoder.h"
#include "support/Messages.h"
#include "support/ProcessorFeatures.h"
#include "trace/SignalHierarchy.h"
#include "trace/StorageSnapshot.h"
#include "trace/TraceRecords.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

#ifndef QUORV_TAV_VERSION
#define QUORV_TAV_VERSION "unknown"
#endif

namespace quorv::tav::runtime::impl {

namespace {

/// Bytes of the file put together before each write.
constexpr size_t ChunkBytes = size_t(1) << 16;

// An instance or net line is indented by its depth, but by no more than
// this: the parentheses carry the nesting, and a bound keeps the text of a
// name thousands of scopes deep linear in the name's length.
constexpr size_t MaxIndent = 64;

void appendIndent(std::string &text, size_t level) {
  text.append(std::min(2 * level, MaxIndent), ' ');
}

void appendEscaped(std::string &out, llvm::StringRef shown) {
  for (char c : shown) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || c == '_';
    if (!plain)
      out += '\\';
    out += c;
  }
}

/// The file's text, put together in a chunk and written as it fills.
/// Allocates nothing.
class FileText {
public:
  FileText(TraceFile &file, char *chunk, bool onWorker)
      : file(file), chunk(chunk), onWorker(onWorker) {}

  void append(const char *data, size_t size) {
    if (size > ChunkBytes - used) {
      flush();
      if (size > ChunkBytes) {
        write(data, size);
        return;
      }
    }
    std::memcpy(chunk + used, data, size);
    used += size;
  }
  void append(llvm::StringRef text) { append(text.data(), text.size()); }
  void append(uint64_t number) {
    char digits[20];
    char *first = digits + sizeof(digits);
    do {
      *--first = char('0' + number % 10);
      number /= 10;
    } while (number);
    append(first, size_t(digits + sizeof(digits) - first));
  }
  void flush() {
    if (used)
      write(chunk, used);
    used = 0;
  }

private:
  void write(const char *data, size_t size) {
    if (onWorker)
      file.write(data, size);
    else
      file.writeOnSimulationThread(data, size);
  }

  TraceFile &file;
  char *chunk;
  size_t used = 0;
  bool onWorker;
};

/// "Mon Jan  4 09:16:04 2027": the time of the writing, in UTC. Made by
/// hand: the C library's conversions take a lock, which a fatal error may
/// find held.
void appendDate(FileText &out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t seconds = now.tv_sec, days = seconds / 86400;
  int64_t ofDay = seconds % 86400;
  if (ofDay < 0) {
    ofDay += 86400;
    --days;
  }
  static const char *const WeekDays[] = {"Sun", "Mon", "Tue", "Wed",
                                         "Thu", "Fri", "Sat"};
  static const char *const Months[] = {"Jan", "Feb", "Mar", "Apr",
                                       "May", "Jun", "Jul", "Aug",
                                       "Sep", "Oct", "Nov", "Dec"};
  const char *weekDay = WeekDays[((days % 7) + 11) % 7];
  // Days to the civil date, in eras of 400 years from 0000-03-01.
  int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t dayOfEra = z - era * 146097;
  int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear =
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t shifted = (5 * dayOfYear + 2) / 153;
  int64_t day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  int64_t month = shifted < 10 ? shifted + 3 : shifted - 9;
  int64_t year = yearOfEra + era * 400 + (month <= 2);
  char text[32];
  auto two = [](char *at, int64_t value, char pad) {
    at[0] = value >= 10 ? char('0' + value / 10) : pad;
    at[1] = char('0' + value % 10);
  };
  std::memcpy(text, weekDay, 3);
  text[3] = ' ';
  std::memcpy(text + 4, Months[month - 1], 3);
  text[7] = ' ';
  two(text + 8, day, ' ');
  text[10] = ' ';
  two(text + 11, ofDay / 3600, '0');
  text[13] = ':';
  two(text + 14, ofDay / 60 % 60, '0');
  text[16] = ':';
  two(text + 17, ofDay % 60, '0');
  text[19] = ' ';
  out.append(text, 20);
  out.append(uint64_t(std::max<int64_t>(year, 0)));
}

/// Counts the changes of the records of `buffer` of the taps that
/// `isTraced` accepts, with `Lanes`.
template <typename Lanes, typename IsTraced>
void countChanges(SwitchingActivity &counts, const TraceBuffer &buffer,
                  int64_t &currentStep, IsTraced isTraced,
                  MalformedBufferCallback onMalformed) {
  const std::vector<SwitchingActivity::Signal> &table = counts.signals();
  walkTraceRecords(
      buffer, currentStep, table.data(), table.size(),
      [&counts](const SwitchingActivity::Signal &signal,
                const uint64_t *value) { counts.change<Lanes>(signal, value); },
      [&counts](uint64_t time) { counts.advance(time); }, onMalformed,
      isTraced);
}

#if QUORV_TAV_AVX512_ACTIVITY
// Flattened so that the vector code is inlined into the walk, as the VCD
// writer's digits are.
template <typename IsTraced>
__attribute__((target("avx512f"), flatten)) void
countChangesAVX512(SwitchingActivity &counts, const TraceBuffer &buffer,
                   int64_t &currentStep, IsTraced isTraced,
                   MalformedBufferCallback onMalformed) {
  countChanges<AVX512Lanes>(counts, buffer, currentStep, isTraced, onMalformed);
}
#endif

/// `countChanges` with the widest lanes this processor has.
template <typename IsTraced>
void countChangesFastest(SwitchingActivity &counts, const TraceBuffer &buffer,
                         int64_t &currentStep, IsTraced isTraced,
                         MalformedBufferCallback onMalformed) {
#if QUORV_TAV_AVX512_ACTIVITY
  if (processorHasAVX512F())
    return countChangesAVX512(counts, buffer, currentStep, isTraced,
                              onMalformed);
#endif
  countChanges<ScalarLanes>(counts, buffer, currentStep, isTraced, onMalformed);
}

} // namespace

SAIFTraceEncoder::SAIFTraceEncoder(const TavRuntimeModelInfo *modelInfo,
                                   TavState *state,
                                   const std::string &traceFilePath, bool debug)
    : TraceEncoder(modelInfo, state, 4, debug), traceFilePath(traceFilePath) {
  marksOpeningWhileOff = true;
  setTracePath(traceFilePath);
}

SAIFTraceEncoder::~SAIFTraceEncoder() = default;

void SAIFTraceEncoder::appendIdentifier(std::string &out,
                                        llvm::StringRef piece) {
  std::string shown;
  appendShownName(shown, piece);
  appendEscaped(out, shown);
}

void SAIFTraceEncoder::layOut() {
  // The scopes as a tree: the walk visits the names in byte order, where a
  // scope's nets and its inner scopes may alternate, while an instance of
  // the file lists its nets first.
  struct Scope {
    std::string name;
    std::vector<std::pair<uint64_t, std::string>> nets;
    std::vector<size_t> inner;
  };
  struct Tree final : SignalHierarchyVisitor {
    explicit Tree(const TavModelTraceInfo &traceInfo) : traceInfo(traceInfo) {}
    void openScope(llvm::StringRef piece, size_t) override {
      size_t scope = scopes.size();
      scopes.emplace_back();
      appendIdentifier(scopes.back().name, piece);
      scopes[open.back()].inner.push_back(scope);
      open.push_back(scope);
    }
    void closeScope(size_t) override { open.pop_back(); }
    void variable(uint64_t tapIndex, llvm::StringRef leaf, size_t) override {
      if (traceInfo.traceTaps[tapIndex].typeBits == 0)
        return;
      std::string name;
      appendIdentifier(name, leaf);
      scopes[open.back()].nets.emplace_back(tapIndex, std::move(name));
    }

    const TavModelTraceInfo &traceInfo;
    std::vector<Scope> scopes = std::vector<Scope>(1);
    std::vector<size_t> open = {0};
  };
  const TavModelTraceInfo &traceInfo = *modelInfo->traceInfo;
  Tree tree(traceInfo);
  std::string shownModel;
  appendShownModelName(shownModel, modelInfo->modelName);
  appendEscaped(tree.scopes[0].name, shownModel);
  const TapSelection &chosen = selection();
  walkSignalHierarchy(traceInfo, tree, [&chosen](uint64_t name) {
    return chosen.isDeclared(name);
  });

  headerBeforeDate = "(SAIFILE\n(SAIFVERSION \"2.0\")\n(DIRECTION "
                     "\"backward\")\n(DESIGN \"";
  for (char c : shownModel) {
    if (c == '"' || c == '\\')
      headerBeforeDate += '\\';
    headerBeforeDate += c;
  }
  headerBeforeDate += "\")\n(DATE \"";
  headerBeforeDuration = "\")\n(VENDOR \"QUORV\")\n(PROGRAM_NAME "
                         "\"TavRuntime\")\n(VERSION \"" QUORV_TAV_VERSION
                         "\")\n(DIVIDER / )\n(TIMESCALE 1 fs)\n(DURATION ";

  // Depth first, without recursion: a name may be thousands of scopes deep.
  size_t textAt = 0;
  auto endText = [&] {
    if (text.size() > textAt)
      pieces.push_back({textAt, text.size() - textAt, std::nullopt});
    textAt = text.size();
  };
  std::vector<std::pair<size_t, size_t>> stack = {{0, 0}};
  while (!stack.empty()) {
    auto &[index, next] = stack.back();
    const Scope &scope = tree.scopes[index];
    size_t level = stack.size() - 1;
    if (next == 0) {
      appendIndent(text, level);
      text += "(INSTANCE " + scope.name + "\n";
      if (!scope.nets.empty()) {
        appendIndent(text, level + 1);
        text += "(NET\n";
        for (const auto &[tap, name] : scope.nets) {
          endText();
          appendIndent(text, level + 2);
          text += '(';
          text += name;
          pieces.push_back({textAt, text.size() - textAt, tap});
          textAt = text.size();
        }
        appendIndent(text, level + 1);
        text += ")\n";
      }
    }
    if (next < scope.inner.size()) {
      size_t inner = scope.inner[next++];
      stack.emplace_back(inner, 0);
      continue;
    }
    appendIndent(text, level);
    text += ")\n";
    stack.pop_back();
  }
  text += ")\n";
  endText();
}

bool SAIFTraceEncoder::initialize(const TavState *state) {
  if (!traceFile.open(traceFilePath, "SAIF",
                      TraceFile::Accepts::AnythingWritable))
    return false;
  // Opened and claimed: only now is an existing file emptied, until the
  // first write puts a whole one in its place.
  traceFile.truncate();
  if (debug)
    printDebugLine("Created SAIF trace file: " + quoted(traceFilePath));
  activity =
      std::make_unique<SwitchingActivity>(*modelInfo->traceInfo, selection());
  layOut();
  chunk = std::make_unique<char[]>(ChunkBytes);
  if (!windowOpenAtInitialization())
    return true;
  // The stretch begins at initialisation, at the time the model has then.
  uint64_t time = simulationTime(state);
  if (!beginsAtInitialization()) {
    activity->startSwitchedOff(time);
    return true;
  }
  StorageSnapshot values(*modelInfo->traceInfo, selection());
  std::vector<uint64_t> records(values.numWords());
  values.read(state, records.data());
  activity->start(time, records.data(), records.size());
  return true;
}

void SAIFTraceEncoder::startUpWorker() { currentStep = -1; }

void SAIFTraceEncoder::encode(TraceBuffer &buffer) {
  if (buffer.section != TraceSection::Changes) {
    applySection(buffer);
    return;
  }
  SwitchingActivity &counts = *activity;
  if (!counts.hasStarted())
    return;
  auto onMalformed = [this](llvm::StringRef what) {
    reportMalformedBuffer("SAIF", traceFilePath, what);
  };
  if (const uint32_t *skipped = skippedRecordWords())
    countChangesFastest(counts, buffer, currentStep, TracedTapsOnly{skipped},
                        onMalformed);
  else
    countChangesFastest(counts, buffer, currentStep, EveryTap(), onMalformed);
}

void SAIFTraceEncoder::applySection(const TraceBuffer &buffer) {
  SwitchingActivity &counts = *activity;
  uint64_t time = buffer.firstTime;
  switch (buffer.section) {
  case TraceSection::DumpOff:
    if (counts.hasStarted())
      counts.switchOff(time);
    else
      counts.startSwitchedOff(time);
    break;
  case TraceSection::Values:
  case TraceSection::DumpOn:
    if (counts.hasStarted())
      counts.switchOn(time, buffer.records(), buffer.size);
    else
      counts.start(time, buffer.records(), buffer.size);
    break;
  case TraceSection::Changes:
    break;
  }
  currentStep = buffer.firstStep;
}

void SAIFTraceEncoder::writeFile(uint64_t end, bool onWorker,
                                 bool beforeAbort) {
  if (!traceFile.beginWhole())
    return;
  const SwitchingActivity &counts = *activity;
  const std::vector<SwitchingActivity::Signal> &signals = counts.signals();
  FileText out(traceFile, chunk.get(), onWorker);
  out.append(headerBeforeDate);
  appendDate(out);
  out.append(headerBeforeDuration);
  out.append(counts.duration(end));
  out.append(")\n", 2);
  llvm::StringRef all(text);
  for (const Piece &piece : pieces) {
    llvm::StringRef pieceText = all.substr(piece.at, piece.length);
    if (!piece.tap) {
      out.append(pieceText);
      continue;
    }
    const SwitchingActivity::Signal &signal = signals[*piece.tap];
    for (uint32_t bit = 0; bit < signal.numBits; ++bit) {
      SwitchingActivity::Counts bitCounts = counts.counts(signal, bit, end);
      out.append(pieceText);
      if (signal.numBits > 1) {
        out.append("\\[", 2);
        out.append(uint64_t(bit));
        out.append("\\]", 2);
      }
      out.append(" (T0 ", 5);
      out.append(bitCounts.t0);
      out.append(") (T1 ", 6);
      out.append(bitCounts.t1);
      out.append(") (TX ", 6);
      out.append(bitCounts.tx);
      out.append(") (TC ", 6);
      out.append(bitCounts.tc);
      out.append(") (IG 0))\n", 10);
    }
  }
  out.flush();
  traceFile.commitWhole(beforeAbort);
}

void SAIFTraceEncoder::flushOutput(uint64_t time) {
  // A FIFO or a device takes the file once: at the end.
  if (traceFile.isRegularFile())
    writeFile(time, true, false);
}

void SAIFTraceEncoder::finalize(const TavState *state) {
  if (!traceFile.isOpen())
    return;
  writeFile(simulationTime(state), false, false);
  traceFile.close();
}

// The worker has drained its queue: the counts are complete up to the
// latest time it saw, where the file ends.
void SAIFTraceEncoder::closeOutputBeforeAbort() {
  if (traceFile.isOpen())
    writeFile(activity->latestTime(), false, true);
}

// Nothing of the parent's waits in a buffer of ours: the descriptor goes
// without a write.
void SAIFTraceEncoder::abandonOutput() { traceFile.leave(); }

} // namespace quorv::tav::runtime::impl
