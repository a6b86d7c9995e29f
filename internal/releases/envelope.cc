#include "internal/releases/envelope.h"

#include <memory>
#include <utility>

#include <openssl/evp.h>

#include "internal/releases/decode.h"
#include "internal/releases/encoding.h"
#include "internal/releases/messages.h"

namespace updater::releases {
namespace {

constexpr std::size_t kSignatureSize = 64;

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MDContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Pure Ed25519 (RFC 8032) as OpenSSL does it: it refuses an S that is not
// below the group order and a public key that does not decode to a point.
bool VerifyEd25519(const PublicKey& key, std::string_view message, std::string_view signature) {
  if (signature.size() != kSignatureSize) return false;
  const std::unique_ptr<EVP_PKEY, PKeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  const std::unique_ptr<EVP_MD_CTX, MDContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

std::expected<std::string, Error> OpenEnvelope(std::string_view data, const Keys& keys, const EnvelopeRules& rules) {
  // Refused before anything is parsed.
  if (data.size() > rules.limit) return Fail(rules.too_large);

  envelope signed_document;
  if (!Decode(data, signed_document)) return Fail(rules.invalid);

  // One message for an unknown key, bad base64 and a bad signature, so a
  // sender learns nothing about which it was.
  const auto key = keys.find(signed_document.KeyID);
  auto payload = DecodeBase64(signed_document.Payload);
  const auto signature = DecodeBase64(signed_document.Signature);
  if (key == keys.end() || !payload || !signature || !VerifyEd25519(key->second, *payload, *signature)) {
    return Fail(kSignatureFailed);
  }
  return std::move(*payload);
}

std::expected<Manifest, Error> Verify(std::string_view data, const Keys& keys) {
  auto payload = OpenEnvelope(
      data, keys, {.limit = kMaxEnvelopeSize, .too_large = "manifest too large", .invalid = kInvalidEnvelope});
  if (!payload) return Fail(payload.error());

  Manifest manifest;
  if (Status decoded = Decode(*payload, manifest); !decoded) return Fail(decoded.error());
  if (Status valid = manifest.Validate(); !valid) return Fail(valid.error());
  return manifest;
}

}  // namespace updater::releases
