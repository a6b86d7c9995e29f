#ifndef UPDATER_TESTS_SUPPORT_ZIP_BUILDER_H_
#define UPDATER_TESTS_SUPPORT_ZIP_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Release archives for tests: written by libzip with chosen names, methods,
// host systems and attributes, and patched byte by byte where an archive
// must be broken in a way no writer produces.
namespace updater::testing {

struct ZipItem {
  std::string name;
  std::string data;
  std::uint16_t method = 8;                 // 0 stored, 8 deflated
  std::uint8_t host = 3;                    // "version made by" host: 3 UNIX, 0 MS-DOS
  std::uint32_t external = 0100644u << 16;  // external attributes
};

// A UNIX entry whose external attributes carry `mode` (type and permissions).
ZipItem UnixEntry(std::string name, std::string data, std::uint32_t mode = 0100644);
// A UNIX directory entry; `name` should end in "/".
ZipItem UnixDirectory(std::string name);
// An MS-DOS entry with the given attribute byte (0x10 directory, 0x01 read-only).
ZipItem DosEntry(std::string name, std::string data, std::uint32_t attributes = 0x20);

// Writes `items`, in this order, as a new ZIP archive at `path`. Reports a
// test failure and returns false when libzip refuses.
[[nodiscard]] bool WriteZip(const std::filesystem::path& path, const std::vector<ZipItem>& items);

// Offsets of fields in a central directory header and a local file header.
inline constexpr std::size_t kCentralFlags = 8;
inline constexpr std::size_t kCentralMethod = 10;
inline constexpr std::size_t kCentralCrc = 16;
inline constexpr std::size_t kCentralCompressedSize = 20;
inline constexpr std::size_t kCentralSize = 24;
inline constexpr std::size_t kCentralName = 46;
inline constexpr std::size_t kLocalMethod = 8;
inline constexpr std::size_t kLocalName = 30;

// The bytes of an archive file, to patch and write back.
class ZipBytes {
 public:
  explicit ZipBytes(const std::filesystem::path& path);
  [[nodiscard]] bool Save(const std::filesystem::path& path) const;

  // Offset of the central directory header of the first entry named `name`
  // (std::string::npos when there is none).
  std::size_t Central(std::string_view name) const;
  // Offset of the local file header the central header of `name` points to.
  std::size_t Local(std::string_view name) const;

  std::uint32_t Get32(std::size_t offset) const;
  void Put16(std::size_t offset, std::uint16_t value);
  void Put32(std::size_t offset, std::uint32_t value);
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace updater::testing

#endif  // UPDATER_TESTS_SUPPORT_ZIP_BUILDER_H_
