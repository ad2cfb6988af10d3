//===- RuntimeArguments.cpp - The per-instance argument string ------------===//

#include "runtime/RuntimeArguments.h"

#include "llvm/ADT/STLExtras.h"

#include <utility>

namespace quorv::tav::runtime::impl {

// Turns an argument string into a map from key to optional value and, separately, warns about keys
// that look like slips of known ones. parseArgumentString feeds the text byte by byte to a state
// machine, which stores each complete argument and reports each malformed one through the callback
// before it resumes after a later ';'. Parsing does not consult the known keys, so an unknown key
// still lands in the map. warnMistypedKeys then works on a finished map and a key list handed to
// it.
bool isKeyCharacter(unsigned char c) {
  // By value, not by the host's locale: the keys a model takes must not
  // change with the environment of the process that runs it.
  return c >= 0x21 && c <= 0x7e && c != '"' && c != '=';
}

namespace {
enum class ParseState {
  Key,
  ValueStart,
  UnquotedValue,
  QuotedValue,
  QuotedEscape,
  AfterQuote,
  Skip
};

// Good for one parse: the result is moved out and the state is not reset for another text.
class Parser {
public:
  Parser(ArgumentErrorHandler onError) : onError(onError) {}

  ArgumentMap parse(llvm::StringRef text) {
    // The end position is an input of its own (index == size, no byte).
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size())
        atEnd();
      else
        atByte(static_cast<unsigned char>(text[i]));
    }
    return std::move(map);
  }

private:
  // The end of the text closes an argument as ';' would, except inside quotes, where the argument
  // is reported and dropped.
  void atEnd() {
    switch (state) {
    case ParseState::Key:
      if (!key.empty())
        commit();
      return;
    case ParseState::ValueStart:
    case ParseState::UnquotedValue:
    case ParseState::AfterQuote:
      commit();
      return;
    case ParseState::QuotedValue:
      return error("Unterminated quoted value");
    case ParseState::QuotedEscape:
      return error("Truncated escape sequence in quoted value");
    case ParseState::Skip:
      return;
    }
  }

  void atByte(unsigned char c) {
    switch (state) {
    case ParseState::Key:
      if (c == ';') {
        // Empty arguments are passed over without an error, so "a;;b" gives two entries.
        if (!key.empty())
          commit();
      } else if (isKeyCharacter(c)) {
        key += static_cast<char>(c);
      } else if (c == '=' && !key.empty()) {
        hasValue = true;
        state = ParseState::ValueStart;
      } else {
        error("Invalid key");
      }
      return;
    case ParseState::ValueStart:
      if (c == '"')
        state = ParseState::QuotedValue;
      else if (c == ';')
        commit();
      else {
        // Only a quote in first place opens a quoted value. A '=' is an ordinary byte from here
        // on: "a=b=c" maps a to "b=c".
        value += static_cast<char>(c);
        state = ParseState::UnquotedValue;
      }
      return;
    case ParseState::UnquotedValue:
      if (c == ';')
        commit();
      else if (c == '"')
        error("Unquoted value contains forbidden character '\"'");
      else
        value += static_cast<char>(c);
      return;
    case ParseState::QuotedValue:
      if (c == '"')
        state = ParseState::AfterQuote;
      else if (c == '\\')
        state = ParseState::QuotedEscape;
      else
        value += static_cast<char>(c);
      return;
    case ParseState::QuotedEscape:
      if (c == '\\' || c == '"') {
        value += static_cast<char>(c);
        state = ParseState::QuotedValue;
      } else {
        error("Invalid escape sequence in quoted value");
      }
      return;
    case ParseState::AfterQuote:
      if (c == ';')
        commit();
      else
        error("Unexpected content after closing quote");
      return;
    case ParseState::Skip:
      if (c == ';')
        state = ParseState::Key;
      return;
    }
  }

  // Stores "a" with no value but "a=" with an empty one; hasValue tells them apart, since value is
  // empty in both.
  void commit() {
    std::optional<std::string> entry;
    if (hasValue)
      entry = std::move(value);
    map.insert_or_assign(std::move(key), std::move(entry));
    clear();
    state = ParseState::Key;
  }

  void error(llvm::StringRef reason) {
    // The callback gets a view of key, so it must run before clear().
    onError(reason, key);
    clear();
    state = ParseState::Skip;
  }

  void clear() {
    key.clear();
    value.clear();
    hasValue = false;
  }

  // A function_ref does not own its callable, which must outlive the parser.
  ArgumentErrorHandler onError;
  ArgumentMap map;
  std::string key;
  std::string value;
  bool hasValue = false;
  ParseState state = ParseState::Key;
};
} // namespace

ArgumentMap parseArgumentString(llvm::StringRef text,
                                ArgumentErrorHandler onError) {
  return Parser(onError).parse(text);
}

llvm::ArrayRef<llvm::StringRef> knownArgumentKeys() {
  static constexpr llvm::StringRef Keys[] = {
#define ARGUMENT_KEY(KEY, VALUE, HELP) KEY,
#include "runtime/ArgumentKeys.def"
  };
  // The table is static, so the returned view stays valid after the call.
  return Keys;
}

/// One byte inserted, removed or replaced, or two neighbours swapped.
static bool isOneEditApart(llvm::StringRef a, llvm::StringRef b) {
  if (a.size() < b.size())
    std::swap(a, b);
  if (a.size() - b.size() > 1)
    return false;
  size_t same = 0;
  while (same < b.size() && a[same] == b[same])
    ++same;
  // The longer string skips its extra byte: "trace" and "trce" share 2 bytes, then "ce" equals
  // "ce".
  if (a.size() != b.size())
    return a.drop_front(same + 1) == b.drop_front(same);
  // Identical strings are no edit apart; returning here also keeps the accesses below within
  // bounds.
  if (same == a.size())
    return false;
  if (a.drop_front(same + 1) == b.drop_front(same + 1))
    return true;
  // A swap such as "trcae" for "trace": 2 bytes match, the next two cross over, and the rest must
  // be equal.
  return same + 1 < a.size() && a[same] == b[same + 1] &&
         a[same + 1] == b[same] &&
         a.drop_front(same + 2) == b.drop_front(same + 2);
}

void warnMistypedKeys(const ArgumentMap &args,
                      llvm::ArrayRef<llvm::StringRef> knownKeys,
                      WarningSink warn) {
  for (const auto &entry : args) {
    llvm::StringRef key = entry.first;
    if (key.size() < 3 || llvm::is_contained(knownKeys, key))
      continue;
    // A key that differs only in case names the key meant more surely than
    // one a typing slip away, so it is looked for first.
    auto meant = llvm::find_if(knownKeys, [key](llvm::StringRef known) {
      return key.equals_insensitive(known);
    });
    if (meant == knownKeys.end())
      meant = llvm::find_if(knownKeys, [key](llvm::StringRef known) {
        return isOneEditApart(key, known);
      });
    if (meant != knownKeys.end())
      warn("Unknown runtime argument " + quoted(key) + " (did you mean " +
           quoted(*meant) + "?)");
  }
}

} // namespace quorv::tav::runtime::impl
