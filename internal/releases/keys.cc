/*
 * Builds the set of release public keys from JSON text and holds the rule for identifiers; one bad
 * entry fails the whole set, and so does an empty one.
 */
#include "internal/releases/keys.h"

#include <algorithm>

#include "internal/releases/decode.h"
#include "internal/releases/encoding.h"
#include "internal/releases/fields.h"

namespace updater::releases {
namespace {
constexpr std::size_t kMaxIdentifierLength = 80;
}  // namespace

bool IsIdentifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierLength || text == "." || text == "..") return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::expected<Keys, Error> ParseKeys(std::string_view text) {
  TextMap members;
  if (!Decode(text, members)) return Fail("invalid release public keys");
  Keys keys;
  for (const auto& [id, value] : members) {
    const auto bytes = DecodeBase64(value);
    PublicKey key;
    // The exact length check lets the copy fill the whole array, which starts uninitialized,
    // without running past it; a failed decode is caught before its result is dereferenced.
    if (!IsIdentifier(id) || !bytes || bytes->size() != key.size()) return Fail("invalid release public key");
    std::ranges::copy(*bytes, key.begin());
    keys.emplace(id, key);
  }
  if (keys.empty()) return Fail("at least one release key is required");
  return keys;
}

}  // namespace updater::releases
