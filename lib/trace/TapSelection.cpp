//===- TapSelection.cpp - The taps and names a trace covers ---------------===//

#include "trace/TapSelection.h"
#include "trace/SignalHierarchy.h"

#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SmallVector.h"

#include <algorithm>

namespace quorv::tav::runtime::impl {

static constexpr llvm::StringLiteral AnyPieces = "**";

/// Whether a pattern of `patternSize` elements matches a text of `textSize`
/// elements, where a star element (`isStar(p)`) matches any run of text
/// elements and any other matches one text element when `matches(p, t)`.
/// When a match fails, only the last star seen takes one more element: an
/// earlier star taking more could only leave the later one less to do, so
/// each text element is retried at most once per pattern element instead of
/// once per way of sharing the text out among the stars.
template <typename IsStar, typename Matches>
static bool matchWithStars(size_t patternSize, size_t textSize, IsStar isStar,
                           Matches matches) {
  constexpr size_t None = ~size_t(0);
  size_t p = 0, t = 0, star = None, starText = 0;
  while (t < textSize) {
    if (p < patternSize && isStar(p)) {
      star = p++;
      starText = t;
    } else if (p < patternSize && matches(p, t)) {
      ++p;
      ++t;
    } else if (star != None) {
      p = star + 1;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (p < patternSize && isStar(p))
    ++p;
  return p == patternSize;
}

/// '*' within one piece.
static bool pieceMatches(llvm::StringRef pattern, llvm::StringRef text) {
  return matchWithStars(
      pattern.size(), text.size(),
      [pattern](size_t p) { return pattern[p] == '*'; },
      [pattern, text](size_t p, size_t t) { return pattern[p] == text[t]; });
}

void ScopePattern::cut(llvm::StringRef name, bool atDots,
                       llvm::SmallVectorImpl<llvm::StringRef> &pieces) {
  pieces.clear();
  for (;;) {
    size_t at = atDots ? name.find_first_of("/.") : name.find('/');
    pieces.push_back(name.take_front(at));
    if (at == llvm::StringRef::npos)
      return;
    name = name.drop_front(at + 1);
  }
}

ScopePattern::ScopePattern(llvm::StringRef pattern, llvm::StringRef modelScope)
    : dots(pattern.contains('.')) {
  auto isSeparator = [this](char c) { return c == '/' || (dots && c == '.'); };
  // "core/" is the scope core: what lies below it, which is one piece more
  // than the pattern without its separator.
  bool below = pattern.size() > 1 && isSeparator(pattern.back());
  if (below)
    pattern = pattern.drop_back();
  auto addReading = [&](llvm::StringRef text, bool wholeModel) {
    llvm::SmallVector<llvm::StringRef, 8> split;
    if (!wholeModel)
      cut(text, dots, split);
    std::vector<std::string> &pieces =
        readings.emplace_back(split.begin(), split.end());
    if (below)
      pieces.push_back("*");
    pieces.push_back(AnyPieces.str());
  };
  addReading(pattern, false);
  // Viewers show every path below the model's own scope; one copied from
  // them begins with it. Both readings stay: a model may hold a scope of its
  // own name.
  if (!modelScope.empty() && pattern.starts_with(modelScope)) {
    llvm::StringRef rest = pattern.drop_front(modelScope.size());
    if (rest.empty())
      addReading(rest, true);
    else if (isSeparator(rest.front()) && rest.size() > 1)
      addReading(rest.drop_front(), false);
  }
}

bool ScopePattern::selects(llvm::StringRef name) const {
  llvm::SmallVector<llvm::StringRef, 8> namePieces;
  cut(name, dots, namePieces);
  return selects(namePieces);
}

bool ScopePattern::selects(llvm::ArrayRef<llvm::StringRef> namePieces) const {
  return llvm::any_of(
      readings, [namePieces](const std::vector<std::string> &pieces) {
        return matchWithStars(
            pieces.size(), namePieces.size(),
            [&pieces](size_t p) { return pieces[p] == AnyPieces; },
            [&pieces, namePieces](size_t p, size_t n) {
              return pieceMatches(pieces[p], namePieces[n]);
            });
      });
}

TapSelection::TapSelection(const TavModelTraceInfo &traceInfo,
                           llvm::ArrayRef<std::string> scopePatterns,
                           std::optional<uint64_t> maxDepth,
                           llvm::StringRef modelScope)
    : traced(traceInfo.numTraceTaps, 1), patternSelected(scopePatterns.size()),
      tracedCount(traceInfo.numTraceTaps) {
  if (scopePatterns.empty() && !maxDepth)
    return;
  everything = false;
  std::vector<ScopePattern> patterns;
  patterns.reserve(scopePatterns.size());
  for (const std::string &pattern : scopePatterns)
    patterns.emplace_back(pattern, modelScope);
  bool anyDots = llvm::any_of(patterns, [](const ScopePattern &pattern) {
    return pattern.cutsAtDots();
  });
  std::fill(traced.begin(), traced.end(), 0);
  tracedCount = 0;
  llvm::SmallVector<llvm::StringRef, 8> pieces, dottedPieces;
  forEachTapName(traceInfo, [&](uint64_t tap, uint64_t offset) {
    llvm::StringRef name(traceInfo.traceTapNames + offset);
    ScopePattern::cut(name, false, pieces);
    if (anyDots)
      ScopePattern::cut(name, true, dottedPieces);
    bool withinDepth = !maxDepth || pieces.size() <= *maxDepth;
    bool chosen = withinDepth && patterns.empty();
    // Every pattern is tried until it has selected a name, so that one that
    // selects nothing can be told; after that only while the name is still
    // to be chosen.
    for (size_t index = 0; index < patterns.size(); ++index) {
      if (patternSelected[index] && (chosen || !withinDepth))
        continue;
      const ScopePattern &pattern = patterns[index];
      if (pattern.selects(pattern.cutsAtDots() ? dottedPieces : pieces)) {
        patternSelected[index] = 1;
        chosen = withinDepth;
      }
    }
    declared.push_back(chosen);
    if (chosen && !traced[tap]) {
      traced[tap] = 1;
      ++tracedCount;
    }
  });
  skipped.resize(traced.size());
  for (uint64_t tap = 0; tap < traced.size(); ++tap)
    if (!traced[tap])
      skipped[tap] =
          uint32_t(1 + (uint64_t(traceInfo.traceTaps[tap].typeBits) + 63) / 64);
}

} // namespace quorv::tav::runtime::impl
