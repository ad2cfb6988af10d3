//===- FormatStream.cpp - The print operation of compiled models ----------===//

#include "FormatStream.h"

namespace quorv::tav::runtime::impl {

void tavRuntimeIR_format(const TavFormatDescriptor *fmt, ...) { (void)fmt; }

} // namespace quorv::tav::runtime::impl
