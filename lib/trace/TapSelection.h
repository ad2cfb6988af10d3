//===- TapSelection.h - The taps and names a trace covers ------*- C++ -*-===//
//
// A trace can be restricted to parts of the design: scope patterns choose
// names by their path, a maximum depth by their number of pieces. A tap is
// traced when at least one of its names is chosen; only chosen names are
// declared. Names are matched as the model gives them, raw bytes split at
// every '/', not as declarations show them; only the model's own scope, which
// a pattern may begin with, is taken as declared.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TRACE_TAPSELECTION_H
#define QUORV_TAV_TRACE_TAPSELECTION_H

#include "quorv/TavRuntime.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorv::tav::runtime::impl {

/// One scope pattern: pieces separated by '/', where "*" inside a piece
/// matches any run of bytes within one piece of a name and a piece that is
/// exactly "**" matches any number of whole pieces, none included. A pattern
/// selects a name when it matches the whole name or its first pieces, so
/// "core" selects "core/count" and "core/alu/big" but not "corex/a".
/// Matching takes time polynomial in the sizes of pattern and name, whatever
/// their bytes.
///
/// Patterns are also taken as a waveform viewer shows the paths:
/// - a pattern that begins with the model's own scope (`modelScope`, as the
///   trace declares it) also selects what the rest of it selects, and the
///   model's scope alone selects every name;
/// - a pattern holding a '.' takes it as a piece separator too, and is
///   matched against the names cut at every '.' as well as at every '/';
/// - a pattern that ends in its separator selects the names below that scope
///   only, not a name of its own equal to it.
class ScopePattern {
public:
  explicit ScopePattern(llvm::StringRef pattern,
                        llvm::StringRef modelScope = "");

  /// Whether the pattern selects `name`.
  bool selects(llvm::StringRef name) const;
  /// The same for a name already cut into pieces: at every '/', and at every
  /// '.' as well when `cutsAtDots`.
  bool selects(llvm::ArrayRef<llvm::StringRef> namePieces) const;
  bool cutsAtDots() const { return dots; }

  /// Cuts `name` into `pieces` at every '/', and at every '.' when `atDots`.
  static void cut(llvm::StringRef name, bool atDots,
                  llvm::SmallVectorImpl<llvm::StringRef> &pieces);

private:
  /// One or two ways the pattern reads (as given, and below the model's
  /// scope); each is its pieces followed by a "**" that makes every match a
  /// match of the names below it as well.
  std::vector<std::vector<std::string>> readings;
  bool dots = false;
};

/// Which taps of a model a trace records and which of their names it
/// declares. Built once, before the trace header is written, and not changed
/// afterwards, so the worker may read it without a lock.
class TapSelection {
public:
  /// Chooses the names of `traceInfo` that at least one of `scopePatterns`
  /// selects (every name when the list is empty) and that have at most
  /// `maxDepth` pieces (any number when absent). `modelScope` is the model's
  /// own scope as the trace declares it (see ScopePattern).
  TapSelection(const TavModelTraceInfo &traceInfo,
               llvm::ArrayRef<std::string> scopePatterns,
               std::optional<uint64_t> maxDepth,
               llvm::StringRef modelScope = "");

  /// Whether the scope pattern at `index` of the list selects at least one
  /// name of the model, whatever its depth.
  bool patternSelectsAny(size_t index) const {
    return patternSelected[index] != 0;
  }

  /// True when every name of every tap is chosen: the trace is the full one,
  /// and no filter needs to be applied.
  bool selectsEverything() const { return everything; }

  /// Whether the records of the tap at `tapIndex` are traced; skipped when
  /// not.
  bool isTraced(uint64_t tapIndex) const { return traced[tapIndex] != 0; }
  /// One count per tap index: the words of a record of the tap when it is
  /// not traced (1 + ceil(typeBits / 64)), 0 when it is; what a walk over
  /// the records passes over without looking at them. Null when every tap
  /// is traced.
  const uint32_t *skippedRecordWords() const {
    return everything ? nullptr : skipped.data();
  }
  uint64_t numTaps() const { return traced.size(); }
  uint64_t numTracedTaps() const { return tracedCount; }

  /// Whether the name at `nameIndex` (counted over all taps in the order of
  /// the names block, as walkSignalHierarchy counts them) is declared. Pass
  /// it to the walk as its filter:
  /// `walkSignalHierarchy(info, visitor, [&](uint64_t name) {
  ///    return selection.isDeclared(name); })`.
  bool isDeclared(uint64_t nameIndex) const {
    return everything || declared[nameIndex];
  }

private:
  std::vector<uint8_t> traced;
  /// Empty when everything is chosen.
  std::vector<uint32_t> skipped;
  /// One flag a name; empty when everything is chosen.
  std::vector<bool> declared;
  /// One flag a scope pattern: it selects at least one name.
  std::vector<uint8_t> patternSelected;
  uint64_t tracedCount = 0;
  bool everything = true;
};

} // namespace quorv::tav::runtime::impl

#endif
