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

/// Visits every name of every tap, sorted as unsigned byte strings (stable,
/// so equal names stay in tap order), opening and closing scopes between
/// them; every scope opened is closed before it returns.
void walkSignalHierarchy(const TavModelTraceInfo &traceInfo,
                         SignalHierarchyVisitor &visitor);

/// Appends a piece of a name as declarations show it: spaces become
/// underscores, unprintable bytes are dropped, and a piece with nothing left
/// is shown as "<EMPTY>".
void appendShownName(std::string &out, llvm::StringRef piece);

/// Appends the name of the model's own scope: shown as a piece, or "<NULL>"
/// when the model has no name.
void appendShownModelName(std::string &out, const char *modelName);

} // namespace quorv::tav::runtime::impl

#endif
