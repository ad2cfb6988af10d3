//===- FormatStream.h - The print operation of compiled models -*- C++ -*-===//
//
// Compiled models print into one buffered stream of standard output, the
// printed text, apart from the runtime's own lines. It is made at the first
// print and never destroyed, so that prints from exit handlers and static
// destructors, whatever their order, still have it. On a terminal each print
// call writes its text out before it returns; to a file or a pipe the text
// waits for a flush (the host's, the exit handler's, a fatal error's) or for
// a full buffer.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_FORMATSTREAM_H
#define QUORV_TAV_RUNTIME_FORMATSTREAM_H

#include "quorv/TavRuntime.h"

#include <chrono>

namespace quorv::tav::runtime::impl {

/// Writes the stream of format descriptor records starting at `fmt` to the
/// printed text, taking one variadic argument per Text, Integer and Char
/// record.
void tavRuntimeIR_format(const TavFormatDescriptor *fmt, ...);

/// Writes out the printed text now; waits for a print call under way on
/// another thread. A write that fails is reported once per process as an
/// error on standard error; the text it held is dropped, and the host's
/// exit status stays its own. Called from a signal handler that interrupted
/// a print call of its own thread (a host that calls exit() there), it
/// writes out what that call had buffered.
/// Exit handler or simulation thread: may wait for a print call, so never
/// on the fatal path.
void flushPrintedText();

/// flushPrintedText for the way into a fatal error, from any thread: it
/// returns by `deadline` whatever standard output does (a pipe that nobody
/// reads, a print call stuck in a write on another thread), and drops what
/// it could not write by then. Writes at most PIPE_BUF bytes at a time once
/// poll() says standard output takes more; leaves its flags alone.
/// Fatal path, on any thread: waits for nothing beyond `deadline`.
void flushPrintedTextBefore(std::chrono::steady_clock::time_point deadline);

/// The lock that one print call holds for all its records. Held across
/// fork(), so that a child never inherits it locked by a thread it lacks.
/// Fork handlers only.
void lockPrinting();
void unlockPrinting();

} // namespace quorv::tav::runtime::impl

#endif
