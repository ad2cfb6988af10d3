//===- TraceBuffer.cpp - One trace buffer and its step markers ------------===//

#include "TraceBuffer.h"

namespace quorv::tav::runtime::impl {

TraceBuffer::TraceBuffer(uint32_t capacity)
    : capacity(capacity), data(new uint64_t[uint32_t(capacity + 1)]()) {
  data[capacity] = TRACE_BUFFER_SENTINEL;
}

void TraceBuffer::reset() {
  size = 0;
  firstStep = -1;
  firstTime = 0;
  stepMarkers.clear();
}

} // namespace quorv::tav::runtime::impl
