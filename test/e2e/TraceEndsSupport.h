//===- TraceEndsSupport.h - Trace files of whole host runs -----*- C++ -*-===//
//
// The trace formats of the build, the host program that ends its traced run
// in a chosen way, and the text of a trace file of either format, FST files
// read back by gtkwave's fst2vcd.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_TRACEENDSSUPPORT_H
#define QUORV_TAV_TEST_TRACEENDSSUPPORT_H

#include "ChildProcess.h"
#include "Text.h"

#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace quorv::test {

struct TraceFormat {
  /// "vcd" or "fst", the key of the runtime argument string.
  std::string key;
  /// ".vcd" or ".fst".
  std::string suffix;

  bool isFST() const { return key == "fst"; }
  std::string args(const std::string &path) const {
    return key + ";traceFile=" + path;
  }
};

/// VCD, and FST in a build with FST output.
inline std::vector<TraceFormat> traceFormats() {
  std::vector<TraceFormat> formats = {{"vcd", ".vcd"}};
#if QUORV_LIBFST_ENABLED
  formats.push_back({"fst", ".fst"});
#endif
  return formats;
}

/// Runs `program`, a host that takes END ARGS CAPACITY STEPS, in a child.
inline ChildResult runEndHost(const char *program, const std::string &end,
                              const std::string &args, uint64_t capacity,
                              uint64_t steps) {
  return runInChild([&] {
    std::string capacityText = std::to_string(capacity);
    std::string stepsText = std::to_string(steps);
    const char *argv[] = {program,           end.c_str(),
                          args.c_str(),      capacityText.c_str(),
                          stepsText.c_str(), nullptr};
    execv(argv[0], const_cast<char **>(argv));
    return 127;
  });
}

#ifdef QUORV_TAV_TRACE_END_HOST
/// Runs the host program of TraceEndHost.cpp in a child.
inline ChildResult runTraceEndHost(const std::string &end,
                                   const std::string &args, uint64_t capacity,
                                   uint64_t steps) {
  return runEndHost(QUORV_TAV_TRACE_END_HOST, end, args, capacity, steps);
}
#endif

/// The file as a VCD text: as it is, or as fst2vcd writes an FST file out,
/// without the date of its writing; a SAIF file as it is without its date.
/// "" when there is no file or fst2vcd cannot read it.
inline std::string traceText(const TraceFormat &format,
                             const std::string &path) {
  if (!std::filesystem::exists(path))
    return "";
  if (format.key == "saif") {
    std::string text = readWholeFile(path);
    size_t date = text.find("(DATE \"");
    if (date != std::string::npos)
      text.erase(date, text.find('\n', date) + 1 - date);
    return text;
  }
  if (!format.isFST())
    return readWholeFile(path);
  std::string text = fstAsVCD(QUORV_TAV_FST2VCD, path);
  size_t date = text.find("$date");
  if (date != std::string::npos)
    text.erase(date, text.find("$end\n", date) + 5 - date);
  return text;
}

inline std::string withoutLastLines(std::string text, unsigned lines) {
  for (; lines > 0 && !text.empty(); --lines)
    text.resize(text.rfind('\n', text.size() - 2) + 1);
  return text;
}

/// The paths of the entries of a directory.
inline std::set<std::string> filesIn(const std::string &directory) {
  std::set<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(directory))
    files.insert(entry.path().string());
  return files;
}

} // namespace quorv::test

#endif
