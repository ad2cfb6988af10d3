//===- FormatStreamFuzzer.cpp - The print operation of compiled models ----===//
//
// Builds a descriptor stream of any kinds, widths and flags from the input
// and calls the print operation as a compiled model does, with one argument
// per consuming record. Each argument points to an allocation of exactly the
// size its record reads, and every argument position behind the last one the
// stream consumes (and the argument of every record that must not be read)
// points into poisoned memory: reading an argument that was not given, or
// taking the arguments out of step with the records, is an AddressSanitizer
// report.
//
//===----------------------------------------------------------------------===//

#include "runtime/FormatStream.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

using quorv::tav::runtime::impl::tavRuntimeIR_format;

namespace {

constexpr unsigned NumArguments = 48;
constexpr size_t MaxRecords = 96;
constexpr uint64_t MaxTextLength = 256;

/// Large enough for any read a record may make: a 32767-bit value is 512
/// words.
alignas(8) unsigned char poisonedGlobal[4096];

const void *poisoned() { return poisonedGlobal; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The printed text is of no interest and would drown the fuzzer's report.
  int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, STDOUT_FILENO);
  close(devNull);
  ASAN_POISON_MEMORY_REGION(poisonedGlobal, sizeof(poisonedGlobal));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<TavFormatDescriptor> records;
  std::vector<std::unique_ptr<unsigned char[]>> storage;
  const void *arguments[NumArguments];
  unsigned numArguments = 0;

  auto allocate = [&](size_t bytes) -> const void * {
    if (bytes == 0)
      return poisoned();
    storage.emplace_back(new unsigned char[bytes]());
    std::vector<uint8_t> fill = input.ConsumeBytes<uint8_t>(bytes);
    if (!fill.empty())
      std::memcpy(storage.back().get(), fill.data(), fill.size());
    return storage.back().get();
  };

  while (records.size() < MaxRecords && numArguments < NumArguments &&
         input.remaining_bytes() > 0) {
    TavFormatDescriptor record;
    uint8_t selector = input.ConsumeIntegral<uint8_t>();
    record.kind =
        selector < 240 ? selector % 8 : input.ConsumeIntegral<uint64_t>();
    if (record.kind == TavFormatEnd)
      break;
    std::vector<uint8_t> payload =
        input.ConsumeBytes<uint8_t>(sizeof(record.payload));
    payload.resize(sizeof(record.payload));
    std::memcpy(&record.payload, payload.data(), payload.size());

    switch (record.kind) {
    case TavFormatText:
      record.payload.text.textLength %= MaxTextLength + 1;
      arguments[numArguments++] = allocate(record.payload.text.textLength);
      break;
    case TavFormatLiteral:
      record.payload.literal[sizeof(record.payload.literal) - 1] = '\0';
      break;
    case TavFormatInteger: {
      static const int8_t radixes[] = {2, 8, 10, 16, 36};
      auto &integer = record.payload.integer;
      integer.radix = radixes[static_cast<uint8_t>(integer.radix) % 5];
      int bitWidth = integer.bitWidth;
      arguments[numArguments++] =
          bitWidth <= 0 ? poisoned() : allocate(8 * ((bitWidth + 63) / 64));
      break;
    }
    case TavFormatChar:
      arguments[numArguments++] = reinterpret_cast<const void *>(
          static_cast<uintptr_t>(input.ConsumeIntegral<uint64_t>()));
      break;
    default:
      break;
    }
    records.push_back(record);
  }
  TavFormatDescriptor end{};
  end.kind = TavFormatEnd;
  records.push_back(end);
  for (unsigned i = numArguments; i < NumArguments; ++i)
    arguments[i] = poisoned();

  const void *const *a = arguments;
  tavRuntimeIR_format(
      records.data(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
      a[9], a[10], a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18],
      a[19], a[20], a[21], a[22], a[23], a[24], a[25], a[26], a[27], a[28],
      a[29], a[30], a[31], a[32], a[33], a[34], a[35], a[36], a[37], a[38],
      a[39], a[40], a[41], a[42], a[43], a[44], a[45], a[46], a[47]);
  static_assert(NumArguments == 48, "the call passes 48 arguments");
  return 0;
}
