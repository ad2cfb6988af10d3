//===- TapSelection.cpp - The taps and names a trace covers ---------------===//

#include "trace/TapSelection.h"
#include "trace/SignalHierarchy.h"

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

ScopePattern::ScopePattern(llvm::StringRef pattern) {
  llvm::SmallVector<llvm::StringRef, 8> split;
  pattern.split(split, '/');
  pieces.assign(split.begin(), split.end());
  pieces.push_back(AnyPieces.str());
}

bool ScopePattern::selects(llvm::StringRef name) const {
  llvm::SmallVector<llvm::StringRef, 8> namePieces;
  name.split(namePieces, '/');
  return selects(namePieces);
}

bool ScopePattern::selects(llvm::ArrayRef<llvm::StringRef> namePieces) const {
  return matchWithStars(
      pieces.size(), namePieces.size(),
      [this](size_t p) { return pieces[p] == AnyPieces; },
      [this, namePieces](size_t p, size_t n) {
        return pieceMatches(pieces[p], namePieces[n]);
      });
}

TapSelection::TapSelection(const TavModelTraceInfo &traceInfo,
                           llvm::ArrayRef<std::string> scopePatterns,
                           std::optional<uint64_t> maxDepth)
    : traced(traceInfo.numTraceTaps, 1), tracedCount(traceInfo.numTraceTaps) {
  if (scopePatterns.empty() && !maxDepth)
    return;
  everything = false;
  std::vector<ScopePattern> patterns(scopePatterns.begin(),
                                     scopePatterns.end());
  std::fill(traced.begin(), traced.end(), 0);
  tracedCount = 0;
  llvm::SmallVector<llvm::StringRef, 8> pieces;
  forEachTapName(traceInfo, [&](uint64_t tap, uint64_t offset) {
    pieces.clear();
    llvm::StringRef(traceInfo.traceTapNames + offset).split(pieces, '/');
    bool chosen = !maxDepth || pieces.size() <= *maxDepth;
    if (chosen && !patterns.empty()) {
      chosen = false;
      for (const ScopePattern &pattern : patterns)
        if ((chosen = pattern.selects(pieces)))
          break;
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
