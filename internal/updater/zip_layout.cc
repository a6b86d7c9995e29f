#include "internal/updater/zip_layout.h"

#include <cstdint>

#include "internal/platform/fs.h"

namespace updater {

namespace {

constexpr std::uint64_t kLocalHeaderSize = 30;
constexpr std::uint64_t kCentralHeaderSize = 46;
constexpr std::uint64_t kEndRecordSize = 22;

}  // namespace

Status CheckLayout(const ZipArchive& archive, const std::filesystem::path& path) {
  const auto info = platform::Stat(path, platform::FollowLinks::kYes);
  if (!info) return Fail(info.error());
  const auto file_size = static_cast<std::uint64_t>(info->size);

  // Bytes the entries need at least; the sum stops as soon as it passes the
  // file size, so it cannot overflow.
  std::uint64_t needed = kEndRecordSize;
  for (std::uint64_t index = 0; index < archive.size() && needed <= file_size; ++index) {
    auto entry = archive.entry(index);
    if (!entry) return Fail(entry.error());
    const std::uint64_t headers = kLocalHeaderSize + kCentralHeaderSize + 2 * entry->name.size();
    if (entry->compressed_size > file_size || headers > file_size) return Fail(archive.error("", ZIP_ER_INCONS));
    needed += headers + entry->compressed_size;
  }
  if (needed > file_size) return Fail(archive.error("", ZIP_ER_INCONS));
  return {};
}

}  // namespace updater
