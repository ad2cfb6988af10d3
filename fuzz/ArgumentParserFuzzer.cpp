//===- ArgumentParserFuzzer.cpp - The runtime argument string -------------===//
//
// Any byte string parses without a crash into keys that are non-empty runs of
// key characters, the same way every time, and with reasons that are among
// the parser's own. Writing the map back out (every value quoted) and parsing
// that again gives the same map without a complaint, which ties what was
// accepted to what the grammar allows.
//
//===----------------------------------------------------------------------===//

#include "runtime/RuntimeArguments.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using namespace quorv::tav::runtime::impl;

namespace {

using Complaint = std::pair<std::string, std::string>;

ArgumentMap parse(llvm::StringRef text, std::vector<Complaint> &complaints) {
  return parseArgumentString(text,
                             [&](llvm::StringRef reason, llvm::StringRef key) {
                               complaints.emplace_back(reason.str(), key.str());
                             });
}

bool isKey(llvm::StringRef key) {
  if (key.empty())
    return false;
  for (char c : key)
    if (c == ';' || !isKeyCharacter(static_cast<unsigned char>(c)))
      return false;
  return true;
}

bool isKnownReason(llvm::StringRef reason) {
  static const char *const reasons[] = {
      "Invalid key",
      "Unquoted value contains forbidden character '\"'",
      "Unterminated quoted value",
      "Truncated escape sequence in quoted value",
      "Invalid escape sequence in quoted value",
      "Unexpected content after closing quote"};
  for (const char *known : reasons)
    if (reason == known)
      return true;
  return false;
}

std::string serialize(const ArgumentMap &map) {
  std::string text;
  for (const auto &[key, value] : map) {
    if (!text.empty())
      text += ';';
    text += key;
    if (!value)
      continue;
    text += "=\"";
    for (char c : *value) {
      if (c == '"' || c == '\\')
        text += '\\';
      text += c;
    }
    text += '"';
  }
  return text;
}

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "ArgumentParserFuzzer: %s\n", what);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  llvm::StringRef text(reinterpret_cast<const char *>(data), size);

  std::vector<Complaint> complaints;
  ArgumentMap map = parse(text, complaints);
  for (const auto &[key, value] : map)
    if (!isKey(key))
      fail("accepted a key that is not a run of key characters");
  for (const Complaint &complaint : complaints) {
    if (!isKnownReason(complaint.first))
      fail("unknown reason");
    if (!complaint.second.empty() && !isKey(complaint.second))
      fail("a complaint names a key that is not a run of key characters");
  }

  std::vector<Complaint> again;
  if (parse(text, again) != map || again != complaints)
    fail("parsing is not deterministic");

  std::vector<Complaint> roundTrip;
  if (parse(serialize(map), roundTrip) != map || !roundTrip.empty())
    fail("the map written back out does not parse into itself");
  return 0;
}
