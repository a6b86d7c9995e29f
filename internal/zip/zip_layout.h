#ifndef UPDATER_INTERNAL_ZIP_ZIP_LAYOUT_H_
#define UPDATER_INTERNAL_ZIP_ZIP_LAYOUT_H_

#include <zip.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/releases/entry_index.h"
#include "internal/releases/sha256.h"
#include "internal/zip/zip_archive.h"

namespace updater {

// Reads of a file's bytes at offsets, through one opened libzip file
// source (so no OS call of its own). Move-only; the destructor closes.
class RawFile {
 public:
  RawFile() = default;
  ~RawFile();
  RawFile(RawFile&& other) noexcept : source_(std::exchange(other.source_, nullptr)), size_(other.size_) {}
  RawFile& operator=(RawFile&&) = delete;
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  // The file at `path`, opened; nothing when it cannot be.
  static std::optional<RawFile> Open(const std::filesystem::path& path);

  std::uint64_t size() const { return size_; }

  // `length` bytes from `offset`; nothing unless all of them are there.
  std::optional<std::string> Read(std::uint64_t offset, std::uint64_t length);

 private:
  zip_source_t* source_ = nullptr;
  std::uint64_t size_ = 0;
};

// One record of a central directory, as stored.
struct CentralEntry {
  std::string name;        // the stored bytes, zero bytes included
  std::uint64_t size = 0;  // uncompressed (ZIP64 fields included)
  std::uint64_t compressed_size = 0;
  std::uint64_t local_offset = 0;  // where the entry's local header starts
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;        // general purpose bits
  std::uint8_t host = 0;          // high byte of "version made by"
  std::uint32_t external = 0;     // external file attributes
  std::uint32_t record_size = 0;  // bytes the record takes in the directory
};

// A central directory: where it starts in its archive, its bytes and its records.
struct CentralDirectory {
  std::uint64_t offset = 0;
  std::string bytes;
  std::vector<CentralEntry> entries;
};

// The first `count` records of the central directory `bytes`, or nothing
// when they are not all there.
[[nodiscard]] std::optional<std::vector<CentralEntry>> ParseCentralDirectory(std::string_view bytes,
                                                                             std::uint64_t count);

// Adds the entry of `record`, whose unpacked bytes have `digest`, to an
// entry page's summary as extraction would make it: its name without a
// directory's "/", its kind, its size.
void AddToSummary(releases::EntryPageSummary& summary, const CentralEntry& record,
                  const releases::Sha256Digest& digest);

// The fixed part of a local header: its signature and fields before the name.
inline constexpr std::uint64_t kLocalHeaderSize = 30;

// What a local header says that a reader of the entry's data needs.
struct LocalHeader {
  std::uint16_t method = 0;
  std::uint64_t name_size = 0;
  std::uint64_t extra_size = 0;  // the extra field follows the name; the data follow it
};

// The local header whose fixed part is `bytes` (kLocalHeaderSize of them),
// or nothing when they are not one.
[[nodiscard]] std::optional<LocalHeader> ParseLocalHeader(std::string_view bytes);

// One past the last byte of the entry's local header (its fixed part and
// the central record's name length) and data, when laid out as the central
// record says; the local header's extra field comes on top.
std::uint64_t EntrySpanEnd(const CentralEntry& entry);

// Whether each entry's local header and data lie before `directory_offset`,
// apart from every other entry's.
[[nodiscard]] bool LaidApart(std::span<const CentralEntry> entries, std::uint64_t directory_offset);

// CheckLayout's work, giving the whole directory it chose.
[[nodiscard]] std::expected<CentralDirectory, Error> ReadLayout(const ZipArchive& archive,
                                                                const std::filesystem::path& path);

// What libzip does not tell about the entries of an archive, read from the
// central directory ourselves: the stored names as bytes (libzip turns zero
// bytes into spaces, which would make "a\0../x" the harmless-looking
// "a ../x") and where each entry's local header lies. The directory must list
// the same entries as libzip's view of `archive` (opened from `path`): count,
// and per entry the name, both sizes and the CRC-32. Each entry's local header (at least
// 30 bytes and its name) and compressed data must lie before the central
// directory, apart from every other entry's: archives whose entries share or
// overlap their data, or whose sizes run past it, are refused before anything
// is written. libzip opens such archives, and its own consistency mode also
// refuses archives that real tools write. Fails with the reader's "Zip archive
// inconsistent"; returns the stored names in central-directory order.
[[nodiscard]] std::expected<std::vector<std::string>, Error> CheckLayout(const ZipArchive& archive,
                                                                         const std::filesystem::path& path);

}  // namespace updater

#endif  // UPDATER_INTERNAL_ZIP_ZIP_LAYOUT_H_
