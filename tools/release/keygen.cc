/*
 * Generates a signing key and saves its private half before returning the key set, so a failed
 * write yields no key set.
 */
#include "tools/release/keygen.h"

#include <utility>

#include "tools/release/signing.h"

namespace updater::tool {

std::expected<std::string, Error> Keygen(const std::filesystem::path& private_key, std::string key_id) {
  auto key = SigningKey::Generate(std::move(key_id));
  if (!key) return Fail(key.error());
  if (auto written = key->WritePrivateKey(private_key); !written) return Fail(written.error());
  return key->KeySetJSON();
}

}  // namespace updater::tool
