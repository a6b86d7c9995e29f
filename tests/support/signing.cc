/*
 * Makes the keys, manifests and signed envelopes that tests hand to the updater, as a thin layer
 * over the release tool's own signing key. A manifest is turned into JSON text, and the key signs
 * exactly that text into an envelope. The tool's results pass through Must, so callers get plain
 * values and a failure aborts the whole test process.
 */
#include "tests/support/signing.h"

#include <cstdlib>
#include <iostream>

#include "internal/releases/encode.h"
#include "internal/releases/encoding.h"
#include "internal/releases/envelope.h"

namespace updater::testing {
namespace {

// A test helper that cannot do its job ends the test run loudly.
template <typename T>
T Must(std::expected<T, Error> value) {
  if (!value) {
    std::cerr << "signing helper: " << value.error().message() << '\n';
    std::abort();
  }
  return std::move(*value);
}

}  // namespace

SigningKey::SigningKey(std::string id) : key_(Must(tool::SigningKey::Generate(std::move(id)))) {}

SigningKey SigningKey::FromPEMFile(const std::string& path, std::string id) {
  return SigningKey(Must(tool::SigningKey::Load(path, std::move(id))));
}

std::string SigningKey::Sign(std::string_view message) const { return Must(key_.Sign(message)); }

// Size and digest are fixed values that describe no real archive, so this suits tests of the
// manifest alone. Sequence 7 gives "build-7" and a URL ending in "/beta/7.zip".
releases::Manifest ValidManifest(std::string_view platform, std::uint64_t sequence) {
  const bool mac = platform == releases::kMacPlatform;
  return releases::Manifest{
      .Schema = 1,
      .Channel = "beta",
      .Sequence = sequence,
      .Build = "build-" + std::to_string(sequence),
      .Platform = std::string(platform),
      .MinUpdater = 1,
      .URL = "https://releases.example.com/beta/" + std::to_string(sequence) + ".zip",
      .Size = 1024,
      .UnpackedSize = 4096,
      .SHA256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      .Entrypoint = mac ? "Quellstorm.app" : "Quellstorm.exe",
  };
}

std::string ManifestJSON(const releases::Manifest& manifest) { return releases::Encode(manifest); }

std::string SignedEnvelope(const SigningKey& key, std::string_view payload, std::string_view key_id) {
  return Must(key.key().SignEnvelope(payload, key_id));
}

std::string SignedManifest(const SigningKey& key, const releases::Manifest& manifest) {
  return SignedEnvelope(key, ManifestJSON(manifest));
}

}  // namespace updater::testing
