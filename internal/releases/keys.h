#ifndef UPDATER_INTERNAL_RELEASES_KEYS_H_
#define UPDATER_INTERNAL_RELEASES_KEYS_H_

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace updater::releases {

// Ed25519 public keys that may sign release manifests, by key ID. Built once
// by ParseKeys and read-only afterwards.
using PublicKey = std::array<std::uint8_t, 32>;
using Keys = std::map<std::string, PublicKey, std::less<>>;

// Builds the key set from its JSON text: an object of key ID to the standard
// base64 form of a 32-byte key. Fails with "invalid release public keys",
// "invalid release public key" or "at least one release key is required".
[[nodiscard]] std::expected<Keys, Error> ParseKeys(std::string_view text);

// 1 to 80 characters of A-Z a-z 0-9 . _ -, and neither "." nor "..". The rule
// for key IDs and for build labels.
bool IsIdentifier(std::string_view text);

}  // namespace updater::releases

#endif  // UPDATER_INTERNAL_RELEASES_KEYS_H_
