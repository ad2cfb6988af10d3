//===- DebugLines.h - What an instance prints with "debug" -----*- C++ -*-===//
//
// The lines an instance with the argument "debug" prints on standard output,
// built from the facts they state, so that a test spells out only what its
// run changes: the arguments, the model, the steps and the swaps.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_DEBUGLINES_H
#define QUORV_TAV_TEST_DEBUGLINES_H

#include <cstdint>
#include <string>
#include <vector>

namespace quorv::test {

inline std::string debugLine(const std::string &text) {
  return "[TavRuntime] " + text + "\n";
}

/// Allocation of instance `id` of model `model` with the argument string
/// `args`, whose arguments are listed as `parsed` (sorted, each "key" or
/// "key = \"value\"").
inline std::string allocationLines(unsigned id, const std::string &args,
                                   const std::vector<std::string> &parsed,
                                   const std::string &model,
                                   bool instrumented) {
  std::string text = debugLine("Argument string for instance ID " +
                               std::to_string(id) + ": " + args) +
                     debugLine("Parsed argument(s):");
  for (const std::string &argument : parsed)
    text += debugLine("  " + argument);
  return text +
         debugLine("Created instance of model \"" + model + "\" with ID " +
                   std::to_string(id)) +
         debugLine("Model \"" + model + "\"" +
                   (instrumented ? " has" : " does not have") +
                   " trace instrumentation.");
}

inline std::string initializedLine(unsigned id) {
  return debugLine("Instance with ID " + std::to_string(id) + " initialized");
}

inline std::string swapLine(unsigned id, uint32_t size) {
  return debugLine("Consuming trace buffer of size " + std::to_string(size) +
                   " for instance ID " + std::to_string(id));
}

inline std::string deletionLine(unsigned id, const std::string &model,
                                uint64_t steps) {
  return debugLine("Deleting instance of model \"" + model + "\" with ID " +
                   std::to_string(id) + " after " + std::to_string(steps) +
                   " step(s)");
}

} // namespace quorv::test

#endif
