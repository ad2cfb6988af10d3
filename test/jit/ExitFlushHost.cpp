//===- ExitFlushHost.cpp - A host that leaves its output to the exit ------===//
//
// The runtime's messages reach standard output line by line, while the text
// a model prints waits in a buffer of its own until the process exits. This
// host prints through the callback table and then just returns from main:
// the test checks that both kinds of output arrive complete.
//
//===----------------------------------------------------------------------===//

#include "quorv/TavRuntime.h"

#include <cstdint>
#include <cstring>

namespace {

TavFormatDescriptor record(uint64_t kind) {
  TavFormatDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof(descriptor));
  descriptor.kind = kind;
  return descriptor;
}

TavFormatDescriptor literal(const char *text) {
  TavFormatDescriptor descriptor = record(TavFormatLiteral);
  std::strncpy(descriptor.payload.literal, text,
               sizeof(descriptor.payload.literal) - 1);
  return descriptor;
}

TavFormatDescriptor text(uint64_t length) {
  TavFormatDescriptor descriptor = record(TavFormatText);
  descriptor.payload.text.textLength = length;
  return descriptor;
}

TavFormatDescriptor decimal(int16_t bitWidth) {
  TavFormatDescriptor descriptor = record(TavFormatInteger);
  descriptor.payload.integer.bitWidth = bitWidth;
  descriptor.payload.integer.minWidth = -1;
  descriptor.payload.integer.radix = 10;
  descriptor.payload.integer.paddingChar = ' ';
  return descriptor;
}

} // namespace

int main() {
  static const TavRuntimeModelInfo modelInfo = {TAV_RUNTIME_API_VERSION, 8,
                                                "exithost", nullptr};
  const TavRuntimeAPICallbacks *api =
      quorv::tav::runtime::getTavRuntimeAPICallbacks();
  void *storage = api->allocInstance(&modelInfo, "debug");
  api->onInitialized(storage);

  const TavFormatDescriptor stream[] = {literal("cycle "), decimal(32), text(6),
                                        record(TavFormatChar),
                                        record(TavFormatEnd)};
  for (uint64_t cycle = 1; cycle <= 3; ++cycle) {
    api->onEval(storage);
    api->format(stream, &cycle, ": done", uint64_t('\n'));
  }
  api->deleteInstance(storage);
  return 0;
}
