//===- ExceptionBarrier.h - No exception into compiled code ----*- C++ -*-===//
//
// Compiled models and C hosts have no unwind tables to cross: an exception
// that reached them would end in std::terminate, with every other instance's
// open trace lost. Each entry point runs its body through this barrier,
// which turns what the standard library might throw into a fatal error. A
// try block costs nothing on the path that does not throw.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_RUNTIME_EXCEPTIONBARRIER_H
#define QUORV_TAV_RUNTIME_EXCEPTIONBARRIER_H

#include "support/Messages.h"

#include <exception>
#include <new>
#include <string>

namespace quorv::tav::runtime::impl {

template <typename Body>
auto exceptionBarrier(Body &&body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    fatalOutOfMemory();
  } catch (const std::exception &error) {
    fatalError(std::string("Unexpected exception: ") + error.what());
  } catch (...) {
    fatalError("Unexpected exception");
  }
}

} // namespace quorv::tav::runtime::impl

#endif
