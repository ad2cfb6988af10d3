//===- TraceBuffer.cpp - One trace buffer and its step markers ------------===//

#include "trace/TraceBuffer.h"
#include "support/Messages.h"

#include <new>
#include <string>

namespace quorv::tav::runtime::impl {

// A capacity close to 2^32 words asks for 32 GiB per buffer: running out is
// the host's limit, not an exception to throw through compiled code.
TraceBuffer::TraceBuffer(uint32_t capacity)
    : capacity(capacity),
      data(new(std::nothrow) uint64_t[uint32_t(capacity + 1)]()) {
  if (!data)
    fatalAllocationFailure("a trace buffer",
                           (uint64_t(capacity) + 1) * sizeof(uint64_t));
  data[capacity] = TRACE_BUFFER_SENTINEL;
}

void TraceBuffer::reset() {
  size = 0;
  firstStep = -1;
  firstTime = 0;
  stepMarkers.clear();
  section = TraceSection::Changes;
  pieceCut = PieceCut::None;
  piecePath.reset();
}

} // namespace quorv::tav::runtime::impl
