#ifndef UPDATER_TOOLS_RELEASE_SIGNING_H_
#define UPDATER_TOOLS_RELEASE_SIGNING_H_

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/releases/keys.h"
#include "internal/releases/manifest.h"

// OpenSSL's key type, named here so that callers need no OpenSSL header.
struct evp_pkey_st;

namespace updater::tool {

// The key ID the updater's built-in key set uses for the "beta" channel.
inline constexpr const char* kDefaultKeyID = "beta";

// One Ed25519 private key under a key ID: the studio's half of the trust the
// updater places in its built-in key set. Move-only owner of the OpenSSL key.
class SigningKey {
 public:
  SigningKey() = default;
  ~SigningKey();
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;  // frees the key held before
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // A new key from the cryptographic random source. `id` must be a valid key
  // ID ("invalid key ID" otherwise).
  [[nodiscard]] static std::expected<SigningKey, Error> Generate(std::string id);
  // The PKCS#8 PEM private key in `text`; anything else, an Ed25519 key
  // included that is not in that form, fails with "not an Ed25519 private key
  // in PKCS#8 PEM form".
  [[nodiscard]] static std::expected<SigningKey, Error> FromPem(std::string_view text, std::string id);
  // FromPem on the contents of `path`; errors name the file.
  [[nodiscard]] static std::expected<SigningKey, Error> Load(const std::filesystem::path& path, std::string id);

  bool valid() const { return key_ != nullptr; }
  const std::string& id() const { return id_; }
  const releases::PublicKey& public_key() const { return public_key_; }

  // The private key as PKCS#8 PEM.
  [[nodiscard]] std::expected<std::string, Error> PrivatePem() const;
  // Writes PrivatePem() to a new file of mode 0600 that must not exist yet, so
  // an existing key is never overwritten; the file is flushed to disk.
  [[nodiscard]] Status WritePrivateKey(const std::filesystem::path& path) const;

  // The standard base64 form of the public key (44 characters).
  std::string PublicBase64() const;
  // The key set document that trusts only this key: {"<id>":"<base64>"},
  // the form ParseKeys reads and UPDATER_RELEASE_KEYS takes.
  std::string KeySetJSON() const;
  // The key set that trusts only this key.
  releases::Keys Keys() const;

  // The 64-byte pure Ed25519 signature of `message`.
  [[nodiscard]] std::expected<std::string, Error> Sign(std::string_view message) const;
  // An envelope carrying `payload` in base64, signed with this key and
  // naming `key_id` (this key's own ID when empty), in the system's JSON form.
  [[nodiscard]] std::expected<std::string, Error> SignEnvelope(std::string_view payload,
                                                               std::string_view key_id = {}) const;
  // An envelope carrying the JSON document of `manifest`.
  [[nodiscard]] std::expected<std::string, Error> SignManifest(const releases::Manifest& manifest) const;

 private:
  SigningKey(evp_pkey_st* key, std::string id);

  evp_pkey_st* key_ = nullptr;
  std::string id_;
  releases::PublicKey public_key_{};
};

}  // namespace updater::tool

#endif  // UPDATER_TOOLS_RELEASE_SIGNING_H_
