//===- SignalHierarchy.cpp - Scopes and variables from tap names ----------===//

#include "trace/SignalHierarchy.h"

#include "llvm/ADT/SmallVector.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace quorv::tav::runtime::impl {

namespace {

/// One name of one tap.
struct SignalNameRef {
  uint64_t tapIndex;
  uint64_t nameOffset;
};

} // namespace

void forEachTapName(
    const TavModelTraceInfo &traceInfo,
    llvm::function_ref<void(uint64_t tapIndex, uint64_t nameOffset)> visit) {
  const char *names = traceInfo.traceTapNames;
  for (uint64_t offset = 0, tap = 0; tap < traceInfo.numTraceTaps;) {
    visit(tap, offset);
    offset += std::strlen(names + offset) + 1;
    if (offset > traceInfo.traceTaps[tap].nameOffset)
      ++tap;
  }
}

void walkSignalHierarchy(const TavModelTraceInfo &traceInfo,
                         SignalHierarchyVisitor &visitor,
                         SignalNameFilter isDeclared) {
  uint64_t numTaps = traceInfo.numTraceTaps;
  if (numTaps == 0)
    return;
  const char *names = traceInfo.traceTapNames;

  std::vector<SignalNameRef> refs;
  refs.reserve(numTaps);
  uint64_t nameIndex = 0;
  forEachTapName(traceInfo, [&](uint64_t tap, uint64_t offset) {
    if (!isDeclared || isDeclared(nameIndex))
      refs.push_back({tap, offset});
    ++nameIndex;
  });
  // strcmp orders bytes as unsigned values, shorter prefixes first; names
  // sharing a path prefix end up next to each other, so each scope opens
  // once. Equal names keep their collection order, which is the order of
  // their offsets.
  std::sort(refs.begin(), refs.end(),
            [names](const SignalNameRef &a, const SignalNameRef &b) {
              int order =
                  std::strcmp(names + a.nameOffset, names + b.nameOffset);
              return order != 0 ? order < 0 : a.nameOffset < b.nameOffset;
            });

  std::vector<llvm::StringRef> scopes;
  llvm::SmallVector<llvm::StringRef, 8> pieces;
  for (const SignalNameRef &ref : refs) {
    llvm::StringRef name(names + ref.nameOffset);
    pieces.clear();
    name.split(pieces, '/');
    llvm::StringRef leaf = pieces.pop_back_val();
    size_t depth = pieces.size();

    size_t common = 0;
    while (common < depth && common < scopes.size() &&
           pieces[common] == scopes[common])
      ++common;
    while (scopes.size() > common) {
      scopes.pop_back();
      visitor.closeScope(scopes.size() + 1);
    }
    while (scopes.size() < depth) {
      scopes.push_back(pieces[scopes.size()]);
      visitor.openScope(scopes.back(), scopes.size());
    }
    visitor.variable(ref.tapIndex, leaf, depth);
  }
  while (!scopes.empty()) {
    scopes.pop_back();
    visitor.closeScope(scopes.size() + 1);
  }
}

void appendShownName(std::string &out, llvm::StringRef piece) {
  // A piece with nothing left to show would leave the declaration without
  // its name token, so it is shown like an empty one.
  size_t start = out.size();
  for (char c : piece) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte == ' ')
      out += '_';
    else if (std::isprint(byte))
      out += c;
  }
  if (out.size() == start)
    out += "<EMPTY>";
}

void appendShownModelName(std::string &out, const char *modelName) {
  if (modelName)
    appendShownName(out, modelName);
  else
    out += "<NULL>";
}

} // namespace quorv::tav::runtime::impl
