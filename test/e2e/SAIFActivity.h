//===- SAIFActivity.h - Switching activity, read and recomputed -*- C++ -*-===//
//
// Two readers of the tests: one of a SAIF file, which checks it against the
// grammar of the files the runtime writes (balanced parentheses, the header
// keywords in order, every net entry in full) and returns each bit's counts
// by its path; and one that computes the same counts from the VCD file of
// the same run, on its own: the time each bit spends at 0, at 1 and unknown
// from the stretch's start to the file's last timestamp, and its changes
// after the first instant.
//
//===----------------------------------------------------------------------===//

#ifndef QUORV_TAV_TEST_SAIFACTIVITY_H
#define QUORV_TAV_TEST_SAIFACTIVITY_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorv::test {

struct BitActivity {
  uint64_t t0 = 0, t1 = 0, tx = 0, tc = 0;
  bool operator==(const BitActivity &other) const {
    return t0 == other.t0 && t1 == other.t1 && tx == other.tx && tc == other.tc;
  }
};

/// Counts by path: scopes and net joined by '.', a vector's bit as
/// "name[i]"; and the stretch's length.
struct Activity {
  uint64_t duration = 0;
  std::map<std::string, BitActivity> bits;
};

inline std::string show(const Activity &activity) {
  std::ostringstream text;
  text << "DURATION " << activity.duration << "\n";
  for (const auto &[path, bit] : activity.bits)
    text << path << " T0 " << bit.t0 << " T1 " << bit.t1 << " TX " << bit.tx
         << " TC " << bit.tc << "\n";
  return text.str();
}

/// Reads a SAIF file as the runtime writes it; `error` says where it is not
/// one (and the result is then empty).
inline Activity readSAIF(const std::string &text, std::string &error) {
  // Tokens: "(", ")", and words, a backslash escaping the next character.
  std::vector<std::string> tokens;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == ' ' || c == '\n') {
      ++i;
    } else if (c == '(' || c == ')') {
      tokens.emplace_back(1, c);
      ++i;
    } else if (c == '"') {
      size_t end = i + 1;
      std::string word = "\"";
      for (; end < text.size() && text[end] != '"'; ++end) {
        if (text[end] == '\\')
          ++end;
        word += text[end];
      }
      tokens.push_back(word + "\"");
      i = end + 1;
    } else {
      std::string word;
      for (; i < text.size() && !std::strchr(" \n()\"", text[i]); ++i) {
        if (text[i] == '\\')
          ++i;
        word += text[i];
      }
      tokens.push_back(word);
    }
  }
  size_t at = 0;
  auto fail = [&](const std::string &what) {
    error = what + " at token " + std::to_string(at);
    return Activity();
  };
  auto take = [&](const std::string &wanted) {
    if (at < tokens.size() && tokens[at] == wanted) {
      ++at;
      return true;
    }
    return false;
  };
  auto number = [&](uint64_t &value) {
    if (at >= tokens.size() || tokens[at].empty() ||
        tokens[at].find_first_not_of("0123456789") != std::string::npos)
      return false;
    value = std::stoull(tokens[at++]);
    return true;
  };
  if (!take("(") || !take("SAIFILE"))
    return fail("no SAIFILE");
  const char *const header[] = {
      "SAIFVERSION",  "DIRECTION", "DESIGN",  "DATE",      "VENDOR",
      "PROGRAM_NAME", "VERSION",   "DIVIDER", "TIMESCALE", "DURATION"};
  Activity activity;
  for (const char *keyword : header) {
    if (!take("(") || !take(keyword))
      return fail(std::string("no ") + keyword);
    std::string keywordText = keyword;
    if (keywordText == "DIVIDER") {
      if (!take("/"))
        return fail("DIVIDER not /");
    } else if (keywordText == "TIMESCALE") {
      if (!take("1") || !take("fs"))
        return fail("TIMESCALE not 1 fs");
    } else if (keywordText == "DURATION") {
      if (!number(activity.duration))
        return fail("DURATION without a number");
    } else if (at >= tokens.size() || tokens[at].size() < 2 ||
               tokens[at][0] != '"') {
      return fail(keywordText + " without a string");
    } else {
      ++at;
    }
    if (!take(")"))
      return fail(keywordText + " not closed");
  }
  // One instance, the model's, holding nets and instances.
  std::vector<std::string> scopes;
  bool top = true;
  while (true) {
    if (take(")")) {
      if (scopes.empty())
        return fail("no INSTANCE");
      scopes.pop_back();
      if (scopes.empty())
        break;
      continue;
    }
    if (!take("("))
      return fail("neither an instance nor its end");
    if (take("INSTANCE")) {
      if (at >= tokens.size() || tokens[at] == "(" || tokens[at] == ")")
        return fail("INSTANCE without a name");
      std::string name = tokens[at++];
      if (!top)
        scopes.push_back(name);
      else
        scopes.push_back("");
      top = false;
      continue;
    }
    if (!take("NET"))
      return fail("neither INSTANCE nor NET");
    while (take("(")) {
      std::string name = tokens[at++];
      std::string path;
      for (size_t i = 1; i < scopes.size(); ++i)
        path += scopes[i] + ".";
      BitActivity bit;
      uint64_t ignored = 1;
      for (auto [keyword, value] :
           {std::pair<const char *, uint64_t *>{"T0", &bit.t0},
            {"T1", &bit.t1},
            {"TX", &bit.tx},
            {"TC", &bit.tc},
            {"IG", &ignored}})
        if (!take("(") || !take(keyword) || !number(*value) || !take(")"))
          return fail(name + ": no " + keyword);
      if (ignored != 0 || !take(")"))
        return fail(name + ": IG not 0 or not closed");
      if (!activity.bits.emplace(path + name, bit).second)
        return fail(name + " twice");
    }
    if (!take(")"))
      return fail("NET not closed");
  }
  if (!take(")") || at != tokens.size())
    return fail("SAIFILE not closed, or text after it");
  return activity;
}

/// The activity of the VCD file of a run, from `start` (the first timestamp
/// when absent) to the file's last timestamp: what a SAIF file of the same
/// run must hold. Times before the start count as the start.
inline Activity activityFromVCD(const std::string &text,
                                std::optional<uint64_t> start = {}) {
  struct Signal {
    uint32_t width = 0;
    std::vector<std::string> names;
    std::string value; // one character a bit, bit 0 last; "" unknown
    std::string lastKnown;
    std::vector<BitActivity> bits;
  };
  std::istringstream in(text);
  std::string token;
  std::vector<std::string> scopes;
  std::map<std::string, Signal> signals;
  while (in >> token && token != "$enddefinitions") {
    if (token == "$scope") {
      std::string type, name;
      in >> type >> name >> token;
      scopes.push_back(name);
    } else if (token == "$upscope") {
      in >> token;
      scopes.pop_back();
    } else if (token == "$var") {
      std::string type, width, code, name;
      in >> type >> width >> code >> name >> token;
      std::string path;
      for (size_t i = 1; i < scopes.size(); ++i)
        path += scopes[i] + ".";
      Signal &signal = signals[code];
      signal.width = uint32_t(std::stoul(width));
      signal.names.push_back(path + name);
      signal.bits.resize(signal.width);
    } else {
      while (token != "$end" && in >> token)
        ;
    }
  }
  in >> token;
  std::optional<uint64_t> now;
  uint64_t last = 0;
  auto passTo = [&](uint64_t time) {
    for (auto &[code, signal] : signals)
      for (uint32_t bit = 0; bit < signal.width; ++bit) {
        uint64_t span = time - last;
        if (signal.value.empty())
          signal.bits[bit].tx += span;
        else if (signal.value[signal.width - 1 - bit] == '1')
          signal.bits[bit].t1 += span;
        else
          signal.bits[bit].t0 += span;
      }
    last = time;
  };
  auto change = [&](const std::string &code, std::string value) {
    Signal &signal = signals.at(code);
    if (signal.width == 0)
      return;
    if (value.find('x') != std::string::npos) {
      signal.value.clear();
      return;
    }
    value.insert(0, signal.width - std::min<size_t>(signal.width, value.size()),
                 '0');
    const std::string &before =
        signal.value.empty() ? signal.lastKnown : signal.value;
    if (!before.empty() && *now > *start)
      for (uint32_t i = 0; i < signal.width; ++i)
        signal.bits[signal.width - 1 - i].tc += before[i] != value[i];
    signal.value = signal.lastKnown = value;
  };
  while (in >> token) {
    if (token[0] == '#') {
      uint64_t time = std::stoull(token.substr(1));
      if (!start)
        start = time;
      time = std::max(time, *start);
      if (!now) {
        last = *start;
        now = time;
      }
      passTo(time);
      now = time;
    } else if (token[0] == '$') {
      continue;
    } else if (token[0] == 'b') {
      std::string code;
      in >> code;
      change(code, token.substr(1));
    } else {
      change(token.substr(1), token.substr(0, 1));
    }
  }
  Activity activity;
  activity.duration = now ? *now - *start : 0;
  for (const auto &[code, signal] : signals)
    for (const std::string &name : signal.names)
      for (uint32_t bit = 0; bit < signal.width; ++bit)
        activity
            .bits[signal.width == 1 ? name
                                    : name + "[" + std::to_string(bit) + "]"] =
            signal.bits[bit];
  return activity;
}

} // namespace quorv::test

#endif
