/*
 * Gives the fuzz targets signing, verifying and decoding that do not rely on the code they test.
 * Both Ed25519 keys come from constant seeds, so an input yields the same signatures on each run
 * and a saved crash can be replayed. Signing, the key set and the signature check reach the fixed
 * key through one cached private key, so they agree with each other. When OpenSSL or the scratch
 * directory fails, the process aborts rather than let a target go on with bad data.
 */
#include "tests/fuzz/support/fuzz_support.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <system_error>

namespace updater::fuzz {
namespace {

namespace fs = std::filesystem;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Seeds of the two Ed25519 keys; made up for the fuzz targets and used nowhere else.
constexpr std::array<unsigned char, 32> kFixedSeed = {0x4f, 0x1a, 0x93, 0x0c, 0x5e, 0x77, 0x21, 0xd8, 0x3b, 0x6a, 0xc4,
                                                      0x10, 0x9f, 0x2e, 0x85, 0x61, 0xaa, 0x07, 0x38, 0xe9, 0x52, 0xbd,
                                                      0x14, 0x6c, 0xf3, 0x80, 0x2d, 0x99, 0x47, 0x1e, 0xc5, 0x0b};
constexpr std::array<unsigned char, 32> kUntrustedSeed = {
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00,
    0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf0};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "fuzz support: %s failed\n", what);
  std::abort();
}

// Picks the key by the address of the seed, not its bytes: a copy of kFixedSeed would get the
// untrusted key. Both keys are built on the first call and stay owned here.
const PKey& PrivateKey(const std::array<unsigned char, 32>& seed) {
  static PKey fixed(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kFixedSeed.data(), kFixedSeed.size()),
                    EVP_PKEY_free);
  static PKey untrusted(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kUntrustedSeed.data(), kUntrustedSeed.size()),
      EVP_PKEY_free);
  const PKey& key = &seed == &kFixedSeed ? fixed : untrusted;
  if (!key) Die("EVP_PKEY_new_raw_private_key");
  return key;
}

// Derived from the private key rather than stored, so a changed seed cannot leave the key set and
// SignFixed with different keys.
releases::PublicKey FixedPublicKey() {
  releases::PublicKey key{};
  std::size_t size = key.size();
  if (EVP_PKEY_get_raw_public_key(PrivateKey(kFixedSeed).get(), key.data(), &size) != 1 || size != key.size()) {
    Die("EVP_PKEY_get_raw_public_key");
  }
  return key;
}

std::string Sign(const PKey& key, std::string_view message) {
  MdContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing. It also needs the whole message in
  // one call, hence no update steps.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    Die("EVP_DigestSignInit");
  }
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    Die("EVP_DigestSign");
  }
  return signature;
}

// Length of the valid UTF-8 sequence at the start of `text`, 0 if there is none.
std::size_t SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  // Needs a non-empty text; both callers loop only while bytes are left.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  char32_t code;
  // 0xC0 and 0xC1 could only begin overlong forms, and leads from 0xF5 up would exceed 0x10FFFF,
  // so both fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (!continuation(i)) return 0;
    code = code << 6 | (byte(i) & 0x3F);
  }
  const char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
  // E2 82 AC builds 0x2, 0x82, then 0x20AC, which is at least 0x800 and passes. E0 80 80 gives 0
  // and is refused as overlong; ED A0 80 gives 0xD800, a surrogate.
  if (code < shortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

void Broken(const char* file, int line, const char* condition, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: broken invariant: %s\n  %.*s\n", file, line, condition, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

std::string Sanitized(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t length = SequenceLength(text);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Dropping one byte, not the whole broken sequence, lets a valid character right after it
      // survive. A text ending in E2 82 yields two replacements, as 82 cannot start a sequence
      // either.
      text.remove_prefix(1);
    } else {
      out += text.substr(0, length);
      text.remove_prefix(length);
    }
  }
  return out;
}

bool IsValidUTF8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = SequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string compact;
  for (const char c : text) {
    if (c != '\r' && c != '\n') compact += c;
  }
  if (compact.size() % 4 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (std::size_t at = 0; at < compact.size(); at += 4) {
    const bool last = at + 4 == compact.size();
    std::size_t padding = 0;
    // Padding counts only in the last group; an equals sign elsewhere reaches value() and fails.
    // TWE= has padding 1 and group 0x4D6100, so 4D and 61 come out and the low byte is dropped.
    // TWF= gives 0x4D6140 and the same two bytes.
    if (last && compact[at + 3] == '=') padding = compact[at + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int v = i < 4 - padding ? value(compact[at + i]) : 0;
      if (v < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(group >> 16);
    if (padding < 2) out += static_cast<char>(group >> 8 & 0xFF);
    if (padding < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

releases::Keys FixedKeys() { return releases::Keys{{"beta", FixedPublicKey()}}; }

std::string SignFixed(std::string_view message) { return Sign(PrivateKey(kFixedSeed), message); }
std::string SignUntrusted(std::string_view message) { return Sign(PrivateKey(kUntrustedSeed), message); }

bool FixedKeySigned(std::string_view message, std::string_view signature) {
  const releases::PublicKey raw = FixedPublicKey();
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()), EVP_PKEY_free);
  MdContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    Die("EVP_DigestVerifyInit");
  }
  // OpenSSL returns 1 only for a match, and 0 or a negative number otherwise, so a signature of
  // the wrong length is simply false here.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

const fs::path& ScratchDirectory() {
  // Removed at a normal exit; fuzz.sh runs each target with its own TMPDIR,
  // which it removes, so a crash leaves nothing behind either.
  struct Scratch {
    fs::path path;
    Scratch() {
      std::random_device random;
      path = fs::temp_directory_path() / ("updater-fuzz-" + std::to_string(random()) + std::to_string(random()));
      std::error_code error;
      // create_directory also returns false when the directory already exists, so a name collision
      // aborts instead of sharing files with another process.
      if (!fs::create_directory(path, error)) Die("creating the scratch directory");
    }
    ~Scratch() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  };
  static const Scratch scratch;
  return scratch.path;
}

}  // namespace updater::fuzz
