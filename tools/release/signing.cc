#include "tools/release/signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "internal/releases/encode.h"
#include "internal/releases/encoding.h"
#include "internal/releases/envelope.h"
#include "tools/release/files.h"

namespace updater::tool {
namespace {

// A PEM private key is a few hundred bytes; a larger file is not one.
constexpr std::int64_t kMaxKeyFileSize = 64 * 1024;
constexpr const char* kNotAKey = "not an Ed25519 private key in PKCS#8 PEM form";

struct FreeBio {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FreeMdContext {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;

}  // namespace

SigningKey::SigningKey(evp_pkey_st* key, std::string id) : key_(key), id_(std::move(id)) {
  std::size_t size = public_key_.size();
  // Cannot fail for an Ed25519 key, which is all the factories hand in.
  if (EVP_PKEY_get_raw_public_key(key_, public_key_.data(), &size) != 1) public_key_ = {};
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

SigningKey::SigningKey(SigningKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), id_(std::move(other.id_)), public_key_(other.public_key_) {}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    id_ = std::move(other.id_);
    public_key_ = other.public_key_;
  }
  return *this;
}

std::expected<SigningKey, Error> SigningKey::Generate(std::string id) {
  if (!releases::IsIdentifier(id)) return Fail("invalid key ID");
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return Fail("generating an Ed25519 key failed");
  return SigningKey(key, std::move(id));
}

std::expected<SigningKey, Error> SigningKey::FromPem(std::string_view text, std::string id) {
  if (!releases::IsIdentifier(id)) return Fail("invalid key ID");
  const std::unique_ptr<BIO, FreeBio> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return Fail(kNotAKey);
  // Only the unencrypted PKCS#8 form: "BEGIN PRIVATE KEY". A passphrase
  // callback that refuses keeps OpenSSL from ever prompting on a terminal.
  if (text.find("-----BEGIN PRIVATE KEY-----") == std::string_view::npos) return Fail(kNotAKey);
  KeyPtr key(PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return Fail(kNotAKey);
  return SigningKey(key.release(), std::move(id));
}

std::expected<SigningKey, Error> SigningKey::Load(const std::filesystem::path& path, std::string id) {
  auto text = ReadFile(path, kMaxKeyFileSize);
  if (!text) return Fail(text.error());
  auto key = FromPem(*text, std::move(id));
  if (!key) return Fail(path.string() + ": " + key.error().message());
  return key;
}

std::expected<std::string, Error> SigningKey::PrivatePem() const {
  const std::unique_ptr<BIO, FreeBio> bio(BIO_new(BIO_s_mem()));
  if (!bio || key_ == nullptr ||
      PEM_write_bio_PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("writing the private key failed");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Status SigningKey::WritePrivateKey(const std::filesystem::path& path) const {
  auto pem = PrivatePem();
  if (!pem) return Fail(pem.error());
  return WriteNewFile(path, *pem, platform::Mode::kPrivateRecord);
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

std::expected<std::string, Error> SigningKey::Sign(std::string_view message) const {
  const std::unique_ptr<EVP_MD_CTX, FreeMdContext> context(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  // Pure Ed25519: no digest is named, the message itself is signed.
  if (!context || key_ == nullptr || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != signature.size()) {
    return Fail("signing failed");
  }
  return signature;
}

std::expected<std::string, Error> SigningKey::SignEnvelope(std::string_view payload, std::string_view key_id) const {
  auto signature = Sign(payload);
  if (!signature) return Fail(signature.error());
  return releases::Encode(releases::envelope{
      .KeyID = key_id.empty() ? id_ : std::string(key_id),
      .Payload = releases::EncodeBase64(payload),
      .Signature = releases::EncodeBase64(*signature),
  });
}

std::expected<std::string, Error> SigningKey::SignManifest(const releases::Manifest& manifest) const {
  return SignEnvelope(releases::Encode(manifest));
}

}  // namespace updater::tool
