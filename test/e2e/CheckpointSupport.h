//===- CheckpointSupport.h - Files and lines of checkpoint tests -*- C++
//-*-===//
//
// The few operations the checkpoint tests share: writing bytes to a file,
// a text's lines, and the lines of an instance's output that name a word.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_CHECKPOINTSUPPORT_H
#define QUORV_TAV_TEST_CHECKPOINTSUPPORT_H

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorv::test {

inline void writeFile(const std::string &path, const void *bytes, size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(static_cast<const char *>(bytes), std::streamsize(size));
}

inline std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

/// The lines of `text` that hold `word`, each with its newline.
inline std::string debugLinesWith(const std::string &text,
                                  const std::string &word) {
  std::string result;
  for (const std::string &line : linesOf(text))
    if (line.find(word) != std::string::npos)
      result += line + "\n";
  return result;
}

} // namespace quorv::test

#endif
