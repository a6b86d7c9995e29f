#ifndef UPDATER_INTERNAL_RELEASES_LITTLE_ENDIAN_H_
#define UPDATER_INTERNAL_RELEASES_LITTLE_ENDIAN_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/releases/sha256.h"

// The fixed-width fields of the binary parts of a release (chunk lists,
// entry pages): little-endian integers and raw digests. Readers check the
// lengths before they read.
namespace updater::releases {

inline void PutLE(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

inline std::uint64_t GetLE(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
  return value;
}

inline Sha256Digest ReadDigest(std::string_view in, std::size_t at) {
  Sha256Digest digest;
  std::memcpy(digest.data(), in.data() + at, kSha256Size);
  return digest;
}

inline void PutDigest(std::string& out, const Sha256Digest& digest) {
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace updater::releases

#endif  // UPDATER_INTERNAL_RELEASES_LITTLE_ENDIAN_H_
