//===- SignalHierarchy.h - Scopes and variables from tap names -*- C++ -*-===//
//
// A traced signal carries one or more names, each a '/'-separated path of
// scopes ending in the variable's own name. The walk visits all names of all
// taps in byte order, so that names sharing a path prefix are neighbours and
// every scope is opened once; the trace writers turn the visits into their
// own declarations.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_SIGNALHIERARCHY_H
#define QUORV_TAV_RUNTIME_SIGNALHIERARCHY_H

#include "quorv/TavRuntime.h"

#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <string>

namespace quorv::tav::runtime::impl {

/// Receives the declarations of the walk, in file order. Pieces are views
/// into the model's names block, valid during the call only.
class SignalHierarchyVisitor {
public:
  virtual ~SignalHierarchyVisitor() = default;
  /// Opens a scope at `level` (1 for a scope directly inside the model's).
  virtual void openScope(llvm::StringRef piece, size_t level) = 0;
  /// Closes the innermost open scope, which is at `level`.
  virtual void closeScope(size_t level) = 0;
  /// One name of tap `tapIndex`, inside `depth` open scopes.
  virtual void variable(uint64_t tapIndex, llvm::StringRef leaf,
                        size_t depth) = 0;
};

/// Chooses the names a walk declares by their index: names are counted from 0
/// over all taps in the order of the names block.
using SignalNameFilter = llvm::function_ref<bool(uint64_t nameIndex)>;

/// Visits every name of every tap, sorted as unsigned byte strings (stable,
/// so equal names stay in tap order), opening and closing scopes between
/// them; every scope opened is closed before it returns. With `isDeclared`,
/// only the names it accepts are visited, and a scope that holds none of them
/// is not opened.
void walkSignalHierarchy(const TavModelTraceInfo &traceInfo,
                         SignalHierarchyVisitor &visitor,
                         SignalNameFilter isDeclared = nullptr);

/// Calls `visit` for every name in the order of the names block, with the
/// tap that owns it and the offset of its first character. A tap owns the
/// names up to and including the one at its `nameOffset`, and at least the
/// name that follows those of the tap before it.
void forEachTapName(
    const TavModelTraceInfo &traceInfo,
    llvm::function_ref<void(uint64_t tapIndex, uint64_t nameOffset)> visit);

/// Appends a piece of a name as declarations show it: spaces become
/// underscores, unprintable bytes are dropped, and a piece with nothing left
/// is shown as "<EMPTY>".
void appendShownName(std::string &out, llvm::StringRef piece);

/// Appends the name of the model's own scope: shown as a piece, or "<NULL>"
/// when the model has no name.
void appendShownModelName(std::string &out, const char *modelName);

} // namespace quorv::tav::runtime::impl

#endif
