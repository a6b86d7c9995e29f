#ifndef UPDATER_INTERNAL_RELEASES_SHA256_H_
#define UPDATER_INTERNAL_RELEASES_SHA256_H_

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// OpenSSL's context type, named here so that callers need no OpenSSL header.
struct evp_md_ctx_st;

namespace updater::releases {

inline constexpr std::size_t kSha256HexLength = 64;
inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::byte, kSha256Size>;

// A streaming SHA-256 over OpenSSL's EVP interface, which picks the CPU's
// SHA extensions when there are any. Owns its EVP_MD_CTX; move-only.
// OpenSSL fails here only when it cannot allocate, which ends the process
// like any other allocation failure, so the operations return no error.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;  // frees the state held before
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const std::byte> data);
  void Update(std::string_view data);

  // The digest of everything fed so far as 64 lower-case hexadecimal
  // characters. Ends the hash: a later Update starts a new one.
  std::string HexDigest();
  // The same digest as its 32 bytes.
  Sha256Digest RawDigest();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

// `digest` as 64 lower-case hexadecimal characters.
std::string DigestHex(const Sha256Digest& digest);

// The lower-case hexadecimal SHA-256 of `data` in one call.
std::string Sha256Hex(std::string_view data);

}  // namespace updater::releases

#endif  // UPDATER_INTERNAL_RELEASES_SHA256_H_
