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

#include <chrono>
#include <string>

namespace quorv::tav::runtime::impl {

/// Writes "[TavRuntime] Internal Error: ", the message and a newline to
/// standard error, runs the handler set by `setFatalErrorHandler`, and
/// aborts the process. A fatal error while another is under way prints
/// nothing: the process ends with one message.
/// Any thread, the worker included, with any lock held: so the handler it
/// runs may take no lock without a bound.
[[noreturn]] void fatalError(llvm::StringRef message);

/// The fatal error of an allocation that failed, on any thread and in any
/// library the runtime holds: "Out of memory". Allocates nothing.
[[noreturn]] void fatalOutOfMemory();

/// The fatal error of a block of `bytes` bytes that the model's description
/// asks for (`what`: "the state block", "a trace buffer") and that could not
/// be allocated: "Unable to allocate WHAT of N byte(s)" for a block large
/// enough to be the description's fault; for a small one memory has simply
/// run out, which is `fatalOutOfMemory`.
[[noreturn]] void fatalAllocationFailure(llvm::StringRef what, uint64_t bytes);

/// What fatalError runs between its message and the abort: the process's
/// policy for its traces and printed text, which this layer knows nothing
/// of.
void setFatalErrorHandler(void (*handler)());

/// "[TavRuntime] " + text + newline on standard output, flushed.
void printDebugLine(llvm::StringRef text);

/// As `printDebugLine`, waiting for the stream's lock until `deadline` at
/// most: a signal may have stopped its holder for good. False if the line
/// was not written.
bool printDebugLineBefore(llvm::StringRef text,
                          std::chrono::steady_clock::time_point deadline);

/// "[TavRuntime] WARNING: " + text + newline on standard error, flushed.
void printWarning(llvm::StringRef text);

/// "[TavRuntime] ERROR: " + text + newline on standard error, flushed.
void printError(llvm::StringRef text);

/// The name of a model as messages show it: raw, or "<NULL>".
llvm::StringRef shownModelName(const char *modelName);

/// The text between double quotes, on one line: a backslash before every
/// double quote and backslash inside it, `\n` for a newline, `\t` for a tab
/// and `\x` with two lower-case hex digits for every other byte below 0x20
/// and for 0x7f. Bytes from 0x80 up stay as they are (UTF-8 paths).
std::string quoted(llvm::StringRef text);

/// Reports the first malformed buffer of one trace file as an error; later
/// ones are dropped without a word, so a broken model cannot flood standard
/// error.
class MalformedBufferReport {
public:
  /// `format` names the file's format ("VCD"), `what` the fault.
  void operator()(llvm::StringRef format, llvm::StringRef path,
                  llvm::StringRef what);

private:
  bool reported = false;
};

} // namespace quorv::tav::runtime::impl

#endif
