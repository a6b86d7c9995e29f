#ifndef UPDATER_INTERNAL_ZIP_ZIP_ARCHIVE_H_
#define UPDATER_INTERNAL_ZIP_ZIP_ARCHIVE_H_

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/zip/inflate.h"

// Reading ZIP archives: libzip parses the directory and delivers each entry's
// stored bytes; we decode and check the data ourselves, so that only the
// stored and deflated methods are ever decoded, a stream never runs past its
// declared size, and ISA-L can do the inflating. Errors carry the archive,
// the entry and libzip's text ("zip /s/release.zip: a/b.txt: CRC error").
namespace updater {

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflated = 8;

// One entry as the central directory describes it.
struct ZipEntry {
  std::uint64_t index = 0;
  std::string name;                   // the stored bytes, whatever encoding the archive claims
  std::uint64_t size = 0;             // declared uncompressed size (ZIP64 fields included)
  std::uint64_t compressed_size = 0;  // stored bytes of the data
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  bool encrypted = false;
  std::uint8_t host = 0;       // high byte of "version made by"
  std::uint32_t external = 0;  // external file attributes
};

// Owner of one open entry (zip_file_t*). Move-only; the destructor closes.
class ZipFile {
 public:
  ZipFile() = default;
  explicit ZipFile(zip_file_t* file) : file_(file) {}
  ~ZipFile();
  ZipFile(ZipFile&& other) noexcept : file_(other.release()) {}
  ZipFile& operator=(ZipFile&& other) noexcept;  // closes the entry held before
  ZipFile(const ZipFile&) = delete;
  ZipFile& operator=(const ZipFile&) = delete;

  zip_file_t* get() const { return file_; }
  zip_file_t* release();
  // Closes the entry; its result is libzip's error code (0: none), which
  // the caller words with the archive and entry it knows.
  [[nodiscard]] int close();

 private:
  zip_file_t* file_ = nullptr;
};

// Owner of one open archive (zip_t*), read only. Move-only; the destructor closes.
class ZipArchive {
 public:
  ZipArchive() = default;
  ~ZipArchive();
  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&& other) noexcept;  // closes the archive held before
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Opens the archive at `path` and reads its central directory.
  [[nodiscard]] static std::expected<ZipArchive, Error> Open(const std::filesystem::path& path);

  zip_t* get() const { return zip_; }
  zip_t* release();
  [[nodiscard]] Status close();

  // Number of entries in the central directory.
  std::uint64_t size() const;
  // Entry `index` (below size()), in central-directory order.
  [[nodiscard]] std::expected<ZipEntry, Error> entry(std::uint64_t index) const;

  // An error of this archive in the common form, from a libzip error.
  Error error(const std::string& entry_name, zip_error_t* error) const;
  Error error(const std::string& entry_name, int zip_code) const;

 private:
  zip_t* zip_ = nullptr;
  std::string path_;
};

// Buffers and decoder shared by the entries of one extraction: allocated
// once, so memory does not grow with the archive.
class EntryDecoder {
 public:
  explicit EntryDecoder(std::unique_ptr<Inflater> inflater);

 private:
  friend class EntryData;
  std::unique_ptr<Inflater> inflater_;
  std::vector<std::byte> input_;
};

// The uncompressed data of one entry, checked as they are read: the stream
// fails as soon as it delivers a byte past the declared size, and at its end
// when it was shorter or its CRC-32 does not match. Move-only; holds the
// decoder it was opened with, which must outlive it and serve one entry at a time.
class EntryData {
 public:
  EntryData() = default;
  EntryData(EntryData&&) noexcept = default;
  EntryData& operator=(EntryData&&) noexcept = default;

  // Opens the data of `entry`. Only the stored and deflated methods open;
  // any other method fails with libzip's "Compression method not supported",
  // an encrypted entry with "Encryption method not supported".
  [[nodiscard]] static std::expected<EntryData, Error> Open(const ZipArchive& archive, const ZipEntry& entry,
                                                            EntryDecoder& decoder);

  // Stored bytes from elsewhere than an open archive: `source` fills a buffer
  // with the next of them and gives 0 at their end. Decoded and checked as
  // above against `entry`'s method, size and CRC-32; errors name `entry`.
  using Source = std::function<std::expected<std::size_t, Error>(std::span<std::byte>)>;
  [[nodiscard]] static std::expected<EntryData, Error> FromSource(Source source, const ZipEntry& entry,
                                                                  EntryDecoder& decoder);

  // Fills up to data.size() bytes (`data` not empty); 0 only at the end of checked data.
  [[nodiscard]] std::expected<std::size_t, Error> Read(std::span<std::byte> data);
  // Closes the entry and returns libzip's error, if it reports one.
  [[nodiscard]] Status Close();

 private:
  [[nodiscard]] std::expected<std::size_t, Error> ReadStored(std::span<std::byte> data);
  [[nodiscard]] std::expected<std::size_t, Error> ReadDeflated(std::span<std::byte> data);
  [[nodiscard]] std::expected<std::size_t, Error> ReadInput(std::span<std::byte> data);
  [[nodiscard]] Status Finish();
  Error Broken(int zip_code) const;

  const ZipArchive* archive_ = nullptr;
  EntryDecoder* decoder_ = nullptr;
  ZipFile file_;
  Source source_;  // instead of file_, when set
  std::string name_;
  bool deflated_ = false;
  std::uint64_t declared_ = 0;
  std::uint32_t expected_crc_ = 0;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  std::span<const std::byte> pending_;  // input read but not yet decoded
  bool input_ended_ = false;
  bool ended_ = false;
};

}  // namespace updater

#endif  // UPDATER_INTERNAL_ZIP_ZIP_ARCHIVE_H_
