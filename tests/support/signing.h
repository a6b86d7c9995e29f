#ifndef UPDATER_TESTS_SUPPORT_SIGNING_H_
#define UPDATER_TESTS_SUPPORT_SIGNING_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/releases/keys.h"
#include "internal/releases/manifest.h"
#include "tools/release/signing.h"

namespace updater::testing {

// A fresh Ed25519 key pair under a key ID, for signing test releases: the
// release tool's signing key, which ends the test at once on an error.
class SigningKey {
 public:
  explicit SigningKey(std::string id = "beta");
  // The key in a PKCS#8 PEM file, such as the committed test release key.
  static SigningKey FromPEMFile(const std::string& path, std::string id = "beta");

  const std::string& id() const { return key_.id(); }
  const releases::PublicKey& public_key() const { return key_.public_key(); }
  // The standard base64 form of the public key (44 characters).
  std::string PublicBase64() const { return key_.PublicBase64(); }
  // The key set document trusting only this key: {"<id>":"<base64>"}.
  std::string KeySetJSON() const { return key_.KeySetJSON(); }
  // The parsed key set trusting only this key.
  releases::Keys Keys() const { return key_.Keys(); }
  // The 64-byte Ed25519 signature of `message`.
  std::string Sign(std::string_view message) const;
  // The tool's key, for code under test that takes one.
  const tool::SigningKey& key() const { return key_; }

 private:
  explicit SigningKey(tool::SigningKey key) : key_(std::move(key)) {}

  tool::SigningKey key_;
};

// A manifest that passes Validate, for `platform` (windows-amd64 or darwin-universal).
releases::Manifest ValidManifest(std::string_view platform = releases::kWindowsPlatform, std::uint64_t sequence = 1);

// The JSON document of a manifest, in the system's written form.
std::string ManifestJSON(const releases::Manifest& manifest);

// An envelope carrying `payload`, signed by `key` and naming `key_id`
// (the key's own ID when empty).
std::string SignedEnvelope(const SigningKey& key, std::string_view payload, std::string_view key_id = {});

// An envelope carrying the JSON of `manifest`, signed by `key`.
std::string SignedManifest(const SigningKey& key, const releases::Manifest& manifest);

}  // namespace updater::testing

#endif  // UPDATER_TESTS_SUPPORT_SIGNING_H_
