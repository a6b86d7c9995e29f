#ifndef UPDATER_TESTS_FUZZ_SUPPORT_FUZZ_SUPPORT_H_
#define UPDATER_TESTS_FUZZ_SUPPORT_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/releases/keys.h"

// Helpers of the fuzz targets. The checks here are written apart from the
// code under test (their own UTF-8 and base64 readers, OpenSSL for
// signatures), so that a fault there cannot hide the same fault here.
namespace updater::fuzz {

// Reports a broken invariant and aborts, which libFuzzer records as a crash
// and saves the input for.
[[noreturn]] void Broken(const char* file, int line, const char* condition, std::string_view detail);

#define FUZZ_CHECK(condition, detail)                                                  \
  do {                                                                                 \
    if (!(condition)) ::updater::fuzz::Broken(__FILE__, __LINE__, #condition, detail); \
  } while (false)

// The input as text.
inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// `text` with every byte that does not belong to a valid, shortest-form UTF-8
// sequence of a scalar value replaced by U+FFFD, one per byte.
std::string Sanitized(std::string_view text);
bool IsValidUTF8(std::string_view text);

// Standard padded base64 with line breaks skipped and the unused low bits of
// the last character ignored; nothing for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);

// The fixed release key of the fuzz targets: its key set trusts it as "beta".
releases::Keys FixedKeys();
// The Ed25519 signature of `message` by the fixed key, or by another key
// that the key set does not trust.
std::string SignFixed(std::string_view message);
std::string SignUntrusted(std::string_view message);
// Whether `signature` is the fixed key's valid signature of `message`, as OpenSSL sees it.
bool FixedKeySigned(std::string_view message, std::string_view signature);

// A private directory of this process, on a memory file system where one
// exists, removed when the process exits normally.
const std::filesystem::path& ScratchDirectory();

}  // namespace updater::fuzz

#endif  // UPDATER_TESTS_FUZZ_SUPPORT_FUZZ_SUPPORT_H_
