//===- UsableCores.h - The cores this process may run on -------*- C++ -*-===//

#ifndef QUORV_TAV_RUNTIME_USABLECORES_H
#define QUORV_TAV_RUNTIME_USABLECORES_H

#include <algorithm>
#include <cstdint>
#include <sched.h>
#include <thread>

namespace quorv::tav::runtime::impl {

/// The cores of the process's affinity mask, which a container or `taskset`
/// narrows below the machine's; at least 1.
inline uint32_t usableCores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof(cores), &cores) == 0)
    return uint32_t(std::max(CPU_COUNT(&cores), 1));
  return std::max(std::thread::hardware_concurrency(), 1u);
}

} // namespace quorv::tav::runtime::impl

#endif
