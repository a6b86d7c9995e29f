#ifndef UPDATER_TOOLS_RELEASE_KEYGEN_H_
#define UPDATER_TOOLS_RELEASE_KEYGEN_H_

#include <expected>
#include <filesystem>
#include <string>

#include "internal/base/error.h"

namespace updater::tool {

// Makes a new Ed25519 signing key under `key_id`, writes its private half to
// `private_key` (PKCS#8 PEM, a new file of mode 0600; an existing file is
// never overwritten) and returns the key set document that trusts it, the
// text a build of the updater takes as UPDATER_RELEASE_KEYS.
[[nodiscard]] std::expected<std::string, Error> Keygen(const std::filesystem::path& private_key, std::string key_id);

}  // namespace updater::tool

#endif  // UPDATER_TOOLS_RELEASE_KEYGEN_H_
