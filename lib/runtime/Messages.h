//===- Messages.h - Messages of the runtime and its fatal error -*- C++ -*-===//
//
// Every message begins with "[TavRuntime] ". Debug lines go to standard
// output, warnings and errors to standard error; each line is flushed at once
// so that the two streams interleave in the order the runtime wrote them.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_MESSAGES_H
#define QUORV_TAV_RUNTIME_MESSAGES_H

#include "llvm/ADT/StringRef.h"

#include <string>

namespace quorv::tav::runtime::impl {

/// Writes "[TavRuntime] Internal Error: ", the message and a newline to
/// standard error and aborts the process.
[[noreturn]] void fatalError(llvm::StringRef message);

/// "[TavRuntime] " + text + newline on standard output, flushed.
void printDebugLine(llvm::StringRef text);

/// "[TavRuntime] WARNING: " + text + newline on standard error, flushed.
void printWarning(llvm::StringRef text);

/// "[TavRuntime] ERROR: " + text + newline on standard error, flushed.
void printError(llvm::StringRef text);

/// The name of a model as messages show it: raw, or "<NULL>".
llvm::StringRef shownModelName(const char *modelName);

/// The text between double quotes, with a backslash before every double
/// quote and backslash inside it.
std::string quoted(llvm::StringRef text);

} // namespace quorv::tav::runtime::impl

#endif
