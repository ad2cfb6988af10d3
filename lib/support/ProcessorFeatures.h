//===- ProcessorFeatures.h - Vector code this processor runs ---*- C++ -*-===//
//
// The vector kernels of the trace writers run only where the processor has
// the instructions and the operating system saves their registers. Each
// question is asked of the processor itself, once per process: the
// compiler's own CPU test would bring a static constructor into the
// library. On other processors than x86-64 every answer is no.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_PROCESSORFEATURES_H
#define QUORV_TAV_RUNTIME_PROCESSORFEATURES_H

namespace quorv::tav::runtime::impl {

/// AVX2 code runs here.
bool processorHasAVX2();
/// AVX-512 Foundation code runs here.
bool processorHasAVX512F();

} // namespace quorv::tav::runtime::impl

#endif
