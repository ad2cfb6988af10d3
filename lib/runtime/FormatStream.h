//===- FormatStream.h - The print operation of compiled models -*- C++ -*-===//

#ifndef QUORV_TAV_RUNTIME_FORMATSTREAM_H
#define QUORV_TAV_RUNTIME_FORMATSTREAM_H

#include "quorv/TavRuntime.h"

namespace quorv::tav::runtime::impl {

/// Writes the stream of format descriptor records starting at `fmt` to
/// LLVM's standard output stream, taking one variadic argument per Text,
/// Integer and Char record. Never flushes.
void tavRuntimeIR_format(const TavFormatDescriptor *fmt, ...);

/// Writes out what models printed and the stream still holds; on the way
/// into a fatal error, from any thread. Waits a moment for a print call
/// under way on another thread, then flushes anyway.
void flushPrintedText();

/// The lock that one print call holds for all its records. Held across
/// fork(), so that a child never inherits it locked by a thread it lacks.
void lockPrinting();
void unlockPrinting();

} // namespace quorv::tav::runtime::impl

#endif
