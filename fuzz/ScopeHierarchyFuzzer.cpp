//===- ScopeHierarchyFuzzer.cpp - Declarations from arbitrary names -------===//
//
// Names of any bytes but NUL, grouped into taps of one or more names as a
// compiled model lays them out, go through the writer's header. The header is
// then read back as a viewer would: every scope it opens is closed, with the
// indentation of its level, before the definitions end; each scope path is
// opened once; and the variables declared, each with the scope path it stands
// in, are exactly the names given, shown as declarations show them, with
// their tap's code and width.
//
//===----------------------------------------------------------------------===//

#include "FuzzVCDEncoder.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace quorv;
using fuzz::fail;

namespace {

constexpr const char *Name = "ScopeHierarchyFuzzer";

/// A piece of a name as declarations show it.
std::string shown(const std::string &piece) {
  std::string text;
  for (char c : piece) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte == ' ')
      text += '_';
    else if (std::isprint(byte))
      text += c;
  }
  return text.empty() ? "<EMPTY>" : text;
}

std::vector<std::string> split(const std::string &name) {
  std::vector<std::string> pieces(1);
  for (char c : name) {
    if (c == '/')
      pieces.emplace_back();
    else
      pieces.back() += c;
  }
  return pieces;
}

struct Declaration {
  std::string path; // shown scope pieces and leaf, joined by '/'
  std::string id;
  uint32_t bits;
  bool operator<(const Declaration &other) const {
    return std::tie(path, id, bits) <
           std::tie(other.path, other.id, other.bits);
  }
  bool operator==(const Declaration &other) const {
    return path == other.path && id == other.id && bits == other.bits;
  }
};

/// Text between `prefix` and `suffix` if `line` is made of them, else false.
bool strip(const std::string &line, const std::string &prefix,
           const std::string &suffix, std::string &middle) {
  if (line.size() < prefix.size() + suffix.size() ||
      line.compare(0, prefix.size(), prefix) != 0 ||
      line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  middle =
      line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  return true;
}

/// Reads the declarations out of the header and checks their nesting.
std::vector<Declaration> readDeclarations(const std::string &file,
                                          size_t &numScopesOpened) {
  std::vector<Declaration> declarations;
  std::vector<std::string> open; // shown names; [0] is the model's scope
  bool modelScopeSeen = false;
  numScopesOpened = 0;
  size_t start = 0;
  for (;;) {
    size_t end = file.find('\n', start);
    if (end == std::string::npos)
      fail(Name, "the definitions never end");
    std::string line = file.substr(start, end - start);
    start = end + 1;
    if (line == "$enddefinitions $end")
      break;
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos)
      fail(Name, "blank line in the header");
    std::string body = line.substr(indent), middle;
    if (strip(body, "$scope module ", " $end", middle)) {
      if (indent != open.size() || (modelScopeSeen && open.empty()))
        fail(Name, "scope opened at the wrong level: " + line);
      modelScopeSeen = true;
      if (open.size() >= 1)
        ++numScopesOpened;
      open.push_back(middle);
    } else if (body == "$upscope $end") {
      if (open.empty() || indent != open.size() - 1)
        fail(Name, "scope closed at the wrong level: " + line);
      open.pop_back();
    } else if (strip(body, "$var wire ", " $end", middle)) {
      if (open.empty() || indent != open.size())
        fail(Name, "variable at the wrong level: " + line);
      size_t space = middle.find(' ');
      size_t idEnd = middle.find(' ', space + 1);
      if (space == std::string::npos || idEnd == std::string::npos)
        fail(Name, "malformed variable: " + line);
      Declaration declaration;
      declaration.bits =
          static_cast<uint32_t>(std::stoul(middle.substr(0, space)));
      declaration.id = middle.substr(space + 1, idEnd - space - 1);
      for (size_t i = 1; i < open.size(); ++i)
        declaration.path += open[i] + "/";
      declaration.path += middle.substr(idEnd + 1);
      declarations.push_back(declaration);
    } else if (modelScopeSeen) {
      fail(Name, "unexpected line among the declarations: " + line);
    }
  }
  if (!modelScopeSeen || !open.empty())
    fail(Name, "scopes left open at the end of the definitions");
  return declarations;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);

  // Up to 64 taps keep every identifier code a single character.
  std::vector<test::TapSpec> tapList;
  size_t numNames = input.ConsumeIntegralInRange<size_t>(0, 96);
  for (size_t i = 0; i < numNames; ++i) {
    std::string name = input.ConsumeRandomLengthString(24);
    std::replace(name.begin(), name.end(), '\0', '/');
    if (tapList.empty() || (tapList.size() < 64 && input.ConsumeBool()))
      tapList.push_back({{}, input.ConsumeIntegralInRange<uint32_t>(0, 70)});
    tapList.back().names.push_back(name);
  }
  std::string modelName = input.ConsumeRandomLengthString(12);
  modelName.erase(std::remove(modelName.begin(), modelName.end(), '\0'),
                  modelName.end());

  std::vector<Declaration> expected;
  std::set<std::vector<std::string>> scopePaths;
  for (size_t tap = 0; tap < tapList.size(); ++tap) {
    for (const std::string &name : tapList[tap].names) {
      std::vector<std::string> pieces = split(name);
      Declaration declaration;
      for (const std::string &piece : pieces)
        declaration.path += shown(piece) + "/";
      declaration.path.pop_back();
      declaration.id = std::string(1, static_cast<char>(33 + tap));
      declaration.bits = tapList[tap].bits;
      expected.push_back(declaration);
      for (size_t depth = 1; depth < pieces.size(); ++depth)
        scopePaths.emplace(pieces.begin(), pieces.begin() + depth);
    }
  }

  test::TraceModelDescription model(
      input.ConsumeBool() ? modelName.c_str() : nullptr, std::move(tapList), 1);
  fuzz::FuzzedVCDFile file(Name, model);
  size_t numScopesOpened = 0;
  std::vector<Declaration> declared =
      readDeclarations(file.finish(), numScopesOpened);
  std::sort(declared.begin(), declared.end());
  std::sort(expected.begin(), expected.end());
  if (declared != expected)
    fail(Name, "the declarations differ from the names given");
  if (numScopesOpened != scopePaths.size())
    fail(Name, "a scope path was opened more than once");
  return 0;
}
