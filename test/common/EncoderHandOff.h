//===- EncoderHandOff.h - Buffers handed straight to an encoder -*- C++ -*-===//
//
// Tests of the hand-off drive an encoder of their own on a state block of
// their own, with no instance of the library around it: a full buffer goes
// straight to the encoder's `dispatch`, as the callback table would pass it.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_ENCODERHANDOFF_H
#define QUORV_TAV_TEST_ENCODERHANDOFF_H

#include "ModelDriver.h"
#include "trace/TraceEncoder.h"

namespace quorv::test {

inline BufferHandOff throughEncoder(tav::runtime::impl::TraceEncoder &encoder) {
  return {[](void *context, TavState *header) {
            return static_cast<tav::runtime::impl::TraceEncoder *>(context)
                ->dispatch(header->traceBufferSize);
          },
          &encoder};
}

} // namespace quorv::test

#endif
