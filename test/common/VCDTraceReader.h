//===- VCDTraceReader.h - Signal histories of a VCD file -------*- C++ -*-===//
//
// A small reader used to compare two VCD files of the same run that were
// written by different programs: identifier codes, layout, and how repeated
// values and timestamps are written may all differ, so each signal is
// reduced to the sequence of values it takes over time.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_VCDTRACEREADER_H
#define QUORV_TAV_TEST_VCDTRACEREADER_H

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quorv::test {

struct SignalHistory {
  uint32_t width = 0;
  /// (time, value) for every time at which the value changed; the value is
  /// binary without leading zeros, so "b0001" and "1" are equal. Of several
  /// values at one time only the last counts.
  std::vector<std::pair<uint64_t, std::string>> changes;
};

/// Signal histories by full name (scopes joined by '.'); `error` is set and
/// the result empty when the text is not a VCD file this reader follows.
inline std::map<std::string, SignalHistory> readVCD(const std::string &text,
                                                    std::string &error) {
  std::istringstream in(text);
  std::string token;
  std::vector<std::string> scopes;
  std::map<std::string, std::vector<std::string>> namesOfCode;
  std::map<std::string, SignalHistory> byCode;
  auto fail = [&](const std::string &what) {
    error = what;
    return std::map<std::string, SignalHistory>();
  };

  while (in >> token && token != "$enddefinitions") {
    if (token == "$scope") {
      std::string type, name;
      in >> type >> name >> token;
      scopes.push_back(name);
    } else if (token == "$upscope") {
      in >> token;
      if (scopes.empty())
        return fail("$upscope without $scope");
      scopes.pop_back();
    } else if (token == "$var") {
      std::string type, width, code, name;
      in >> type >> width >> code >> name;
      std::string full;
      for (const std::string &scope : scopes)
        full += scope + ".";
      namesOfCode[code].push_back(full + name);
      byCode[code].width = static_cast<uint32_t>(std::stoul(width));
      while (in >> token && token != "$end")
        ;
    } else if (token[0] == '$') {
      while (in >> token && token != "$end")
        ;
    } else {
      return fail("unexpected token in the header: " + token);
    }
  }
  in >> token;

  uint64_t time = 0;
  auto change = [&](const std::string &code, std::string value) {
    auto signal = byCode.find(code);
    if (signal == byCode.end())
      return false;
    size_t first = value.find_first_not_of('0');
    value = first == std::string::npos ? "0" : value.substr(first);
    auto &changes = signal->second.changes;
    if (!changes.empty() && changes.back().first == time)
      changes.pop_back();
    if (changes.empty() || changes.back().second != value)
      changes.emplace_back(time, value);
    return true;
  };
  while (in >> token) {
    bool known = true;
    if (token[0] == '#')
      time = std::stoull(token.substr(1));
    else if (token[0] == '$')
      continue; // $dumpvars and its $end
    else if (token[0] == 'b') {
      std::string code;
      in >> code;
      known = change(code, token.substr(1));
    } else
      known = change(token.substr(1), token.substr(0, 1));
    if (!known)
      return fail("value change of an undeclared signal: " + token);
  }

  std::map<std::string, SignalHistory> byName;
  for (const auto &[code, names] : namesOfCode)
    for (const std::string &name : names)
      byName[name] = byCode[code];
  return byName;
}

} // namespace quorv::test

#endif
