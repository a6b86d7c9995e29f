/*
 * Wraps an OpenSSL digest context so that data can be fed in pieces and read out as raw bytes or
 * hexadecimal text. The context is set up on construction and again after each digest, so one
 * object can hash several inputs in turn. A moved-from object holds no context and is fit only to
 * be destroyed or assigned to.
 */
#include "internal/releases/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <utility>

namespace updater::releases {

namespace {

// Failures here are out-of-memory conditions of OpenSSL; carrying on would
// produce a wrong digest, so they end the process.
void Check(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) std::abort();
  Check(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr));
}

// Freeing a null context does nothing, so moved-from objects need no test.
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test, a self-move would free the context and then go on using it.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::Update(std::span<const std::byte> data) { Check(EVP_DigestUpdate(ctx_, data.data(), data.size())); }

void Sha256::Update(std::string_view data) { Check(EVP_DigestUpdate(ctx_, data.data(), data.size())); }

Sha256Digest Sha256::RawDigest() {
  Sha256Digest digest{};
  unsigned int length = 0;
  Check(EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(digest.data()), &length));
  // A finalised context takes no more data until it is initialised again.
  Check(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr));
  return digest;
}

std::string Sha256::HexDigest() { return DigestHex(RawDigest()); }

std::string DigestHex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (const std::byte b : digest) {
    const auto value = static_cast<unsigned char>(b);
    // High half first: 0xaf gives "a" (10), then "f" (15).
    hex.push_back(kDigits[value >> 4]);
    hex.push_back(kDigits[value & 0x0f]);
  }
  return hex;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 hash;
  hash.Update(data);
  return hash.HexDigest();
}

}  // namespace updater::releases
