#include "tests/support/signing.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "internal/releases/encode.h"
#include "internal/releases/encoding.h"
#include "internal/releases/envelope.h"

namespace updater::test {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "signing helper: " << what << " failed\n";
  std::abort();
}

}  // namespace

void SigningKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

SigningKey::SigningKey(std::string id) : SigningKey(std::move(id), EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}

SigningKey SigningKey::FromPEMFile(const std::string& path, std::string id) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) Die("opening " + path);
  return SigningKey(std::move(id), PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
}

SigningKey::SigningKey(std::string id, EVP_PKEY* key) : id_(std::move(id)), key_(key) {
  if (!key_) Die("loading the Ed25519 key");
  std::size_t size = public_key_.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), public_key_.data(), &size) != 1 || size != public_key_.size()) {
    Die("EVP_PKEY_get_raw_public_key");
  }
}

std::string SigningKey::PublicBase64() const {
  return releases::EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(public_key_.data()), public_key_.size()));
}

std::string SigningKey::KeySetJSON() const {
  std::string out = "{";
  releases::AppendJSONString(out, id_);
  out += ':';
  releases::AppendJSONString(out, PublicBase64());
  out += '}';
  return out;
}

releases::Keys SigningKey::Keys() const { return releases::Keys{{id_, public_key_}}; }

std::string SigningKey::Sign(std::string_view message) const {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    Die("EVP_DigestSignInit");
  }
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != signature.size()) {
    Die("EVP_DigestSign");
  }
  return signature;
}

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
  return releases::Encode(releases::envelope{
      .KeyID = key_id.empty() ? key.id() : std::string(key_id),
      .Payload = releases::EncodeBase64(payload),
      .Signature = releases::EncodeBase64(key.Sign(payload)),
  });
}

std::string SignedManifest(const SigningKey& key, const releases::Manifest& manifest) {
  return SignedEnvelope(key, ManifestJSON(manifest));
}

}  // namespace updater::test
