#ifndef UPDATER_TESTS_SUPPORT_SIGNING_H_
#define UPDATER_TESTS_SUPPORT_SIGNING_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/releases/keys.h"
#include "internal/releases/manifest.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace updater::test {

// A fresh Ed25519 key pair under a key ID, for signing test releases.
class SigningKey {
 public:
  explicit SigningKey(std::string id = "beta");
  // The key in a PKCS#8 PEM file, such as the committed test release key.
  static SigningKey FromPEMFile(const std::string& path, std::string id = "beta");

  const std::string& id() const { return id_; }
  const releases::PublicKey& public_key() const { return public_key_; }
  // The standard base64 form of the public key (44 characters).
  std::string PublicBase64() const;
  // The key set document trusting only this key: {"<id>":"<base64>"}.
  std::string KeySetJSON() const;
  // The parsed key set trusting only this key.
  releases::Keys Keys() const;
  // The 64-byte Ed25519 signature of `message`.
  std::string Sign(std::string_view message) const;

 private:
  SigningKey(std::string id, EVP_PKEY* key);

  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  std::string id_;
  std::unique_ptr<EVP_PKEY, Free> key_;
  releases::PublicKey public_key_{};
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

}  // namespace updater::test

#endif  // UPDATER_TESTS_SUPPORT_SIGNING_H_
