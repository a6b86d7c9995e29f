/*
 * Builds ZIP archives to order and edits the raw bytes of finished ones. WriteZip hands each item
 * to libzip and discards the archive at the first refusal. ZipBytes loads a file, finds an entry's
 * headers by name and reads or overwrites little-endian fields in memory; edits reach the disk
 * only through Save.
 */
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <iterator>
#include <utility>

#include "internal/platform/path.h"
#include "tests/support/files.h"

namespace updater::testing {

// The upper 16 bits of the external attributes hold the UNIX mode: 0100644 is 0x81A4, so the field
// becomes 0x81A40000.
ZipItem UnixEntry(std::string name, std::string data, std::uint32_t mode) {
  return ZipItem{std::move(name), std::move(data), 8, 3, mode << 16};
}

ZipItem UnixDirectory(std::string name) { return ZipItem{std::move(name), "", 0, 3, 040755u << 16}; }

ZipItem DosEntry(std::string name, std::string data, std::uint32_t attributes) {
  return ZipItem{std::move(name), std::move(data), 8, 0, attributes};
}

bool WriteZip(const std::filesystem::path& path, const std::vector<ZipItem>& items) {
  int code = 0;
  zip_t* zip = zip_open(platform::PathText(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) {
    ADD_FAILURE() << "zip_open " << path << ": " << code;
    return false;
  }
  for (const ZipItem& item : items) {
    // The data stay alive in `items` until zip_close has written them.
    zip_source_t* source = zip_source_buffer(zip, item.data.data(), item.data.size(), 0);
    const zip_int64_t index = source ? zip_file_add(zip, item.name.c_str(), source, ZIP_FL_ENC_GUESS) : -1;
    if (index < 0) {
      // libzip takes over a source only when adding it succeeds, so a refused one must be freed
      // here; freeing null does nothing.
      zip_source_free(source);
    }
    if (index < 0 || zip_set_file_compression(zip, index, item.method, 0) != 0 ||
        zip_file_set_external_attributes(zip, index, 0, item.host, item.external) != 0) {
      ADD_FAILURE() << "adding " << item.name << ": " << zip_strerror(zip);
      zip_discard(zip);
      return false;
    }
  }
  if (zip_close(zip) != 0) {
    ADD_FAILURE() << "zip_close " << path << ": " << zip_strerror(zip);
    zip_discard(zip);
    return false;
  }
  return true;
}

ZipBytes::ZipBytes(const std::filesystem::path& path) : bytes_(ReadFile(path)) {}

bool ZipBytes::Save(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
  return static_cast<bool>(out);
}

std::size_t ZipBytes::Central(std::string_view name) const {
  static constexpr std::string_view kSignature("PK\1\2", 4);
  for (std::size_t at = bytes_.find(kSignature); at != std::string::npos; at = bytes_.find(kSignature, at + 1)) {
    // A header has 46 bytes before its name; with fewer left, no later match can fit either.
    if (at + kCentralName > bytes_.size()) break;
    // The name length is the 16-bit field at 28; the mask drops the extra field's length, which
    // the 32-bit read brings along.
    const std::size_t length = Get32(at + 28) & 0xFFFF;
    if (at + kCentralName + length <= bytes_.size() && bytes_.compare(at + kCentralName, length, name) == 0 &&
        length == name.size()) {
      return at;
    }
  }
  return std::string::npos;
}

std::size_t ZipBytes::Local(std::string_view name) const {
  const std::size_t central = Central(name);
  // Offset 42 of a central header holds the position of the entry's local header.
  return central == std::string::npos ? central : Get32(central + 42);
}

std::uint32_t ZipBytes::Get32(std::size_t offset) const {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Going through unsigned char keeps a byte such as 0x80 from being sign-extended over the
    // higher bits; `at` throws when the offset runs past the end.
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_.at(offset + i))) << (8 * i);
  }
  return value;
}

void ZipBytes::Put16(std::size_t offset, std::uint16_t value) {
  bytes_.at(offset) = static_cast<char>(value & 0xFF);
  bytes_.at(offset + 1) = static_cast<char>(value >> 8);
}

void ZipBytes::Put32(std::size_t offset, std::uint32_t value) {
  Put16(offset, static_cast<std::uint16_t>(value & 0xFFFF));
  Put16(offset + 2, static_cast<std::uint16_t>(value >> 16));
}

}  // namespace updater::testing
