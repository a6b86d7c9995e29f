#ifndef UPDATER_TOOLS_RELEASE_SHA256_H_
#define UPDATER_TOOLS_RELEASE_SHA256_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace updater::tool {

// Streaming SHA-256 over OpenSSL's EVP interface. Move-only owner of its
// EVP_MD_CTX. OpenSSL fails here only when it cannot allocate, which ends the
// process like any other allocation failure.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const std::byte> data);
  // The digest as 64 lower-case hexadecimal characters.
  std::string HexDigest();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

// The lower-case hexadecimal SHA-256 of `data` in one call.
std::string Sha256Hex(std::string_view data);

}  // namespace updater::tool

#endif  // UPDATER_TOOLS_RELEASE_SHA256_H_
