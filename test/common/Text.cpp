//===- Text.cpp - Files and texts in test expectations --------------------===//

#include "Text.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorv::test {

std::string readWholeFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // A file that fails to open inserts nothing here, so the result is "", the same as for an empty
  // file.
  text << in.rdbuf();
  return text.str();
}

std::string firstDifference(const std::string &actual,
                            const std::string &expected) {
  if (actual == expected)
    return "";
  size_t line = 1, a = 0, e = 0;
  // Ends without a bound check: the texts differ, so some line or its ending must differ before
  // both run out.
  for (;;) {
    size_t aEnd = actual.find('\n', a), eEnd = expected.find('\n', e);
    std::string aLine = a < actual.size() ? actual.substr(a, aEnd - a) : "";
    std::string eLine = e < expected.size() ? expected.substr(e, eEnd - e) : "";
    // A missing final newline counts as a difference: "a\n" against "a" has equal first lines, but
    // only the second has no newline after it.
    bool aLast = aEnd == std::string::npos, eLast = eEnd == std::string::npos;
    if (aLine != eLine || aLast != eLast)
      return "line " + std::to_string(line) + ": got \"" + aLine +
             (aLast ? "\" (last line)" : "\"") + ", expected \"" + eLine +
             (eLast ? "\" (last line)" : "\"") + "; " +
             std::to_string(actual.size()) + " bytes, expected " +
             std::to_string(expected.size());
    // Reached only when both lines ended in a newline, so neither position is npos.
    a = aEnd + 1, e = eEnd + 1, ++line;
  }
}

std::string withDirectory(const std::string &text,
                          const std::string &directory) {
  std::string out;
  // One pass over `text`, so an "@" inside `directory` itself is not replaced again.
  for (char c : text)
    out += c == '@' ? directory : std::string(1, c);
  return out;
}

std::string shellQuoted(const std::string &text) {
  std::string result = "'";
  // A quote cannot be escaped within single quotes, so it closes them, adds \' and reopens them:
  // it's becomes 'it'\''s'.
  for (char c : text)
    result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

std::string fstAsVCD(const std::string &fst2vcd, const std::string &fst) {
  std::string vcd = fst + ".converted.vcd";
  // A file cut short can keep the converter spinning for minutes: the
  // timeout turns that into a failed conversion.
  std::string command = "timeout 60 " + shellQuoted(fst2vcd) + " -f " +
                        shellQuoted(fst) + " -o " + shellQuoted(vcd) +
                        " >/dev/null 2>&1";
  std::string text =
      std::system(command.c_str()) == 0 ? readWholeFile(vcd) : std::string();
  // Removed after the read and also on failure, since a converter stopped midway may leave partial
  // output.
  std::remove(vcd.c_str());
  return text;
}

} // namespace quorv::test
