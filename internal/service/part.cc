#include "internal/service/part.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/service/client.h"
#include "internal/store/layout.h"
#include "internal/store/record_file.h"
#include "internal/store/records.h"

namespace updater {

namespace {

// While the transfer goes on, the part's count moves on every sixteenth of
// the archive, but at least every 8 MiB: a hard stop (a kill, a crash, a
// power cut) then costs at most that much again, well under a second on a
// broadband line, while a 1 GiB archive pays 128 flushes of its part and its
// record, which the writeback started half a step earlier keeps short.
constexpr std::int64_t kCountShares = 16;
constexpr std::int64_t kMaxCountStep = std::int64_t{8} << 20;

// Whether `directory` is a directory of its own. Anything else there (a
// file, a link to a directory anywhere, a junction) is removed, never
// followed, so the store is made anew.
bool OwnDirectory(const std::filesystem::path& directory) {
  auto info = platform::Stat(directory, platform::FollowLinks::kNo);
  if (!info) return false;
  if (info->type == platform::FileType::kDirectory) return true;
  (void)platform::RemoveAll(directory);
  return false;
}

}  // namespace

std::int64_t ArchivePart::CountStep(std::int64_t size) {
  return std::clamp(size / kCountShares, static_cast<std::int64_t>(kReadChunk), kMaxCountStep);
}

ArchivePart::ArchivePart(std::filesystem::path directory, std::string_view data_name, std::string_view record_name,
                         std::string identity, std::int64_t size)
    : directory_(std::move(directory)),
      data_(directory_ / platform::PathFromText(data_name)),
      record_(directory_ / platform::PathFromText(record_name)),
      identity_(std::move(identity)),
      size_(size) {}

ArchivePart ArchivePart::Find(const std::filesystem::path& root, const releases::Manifest& manifest) {
  ArchivePart part(root / kDownloadsDirectory, manifest.SHA256 + kPartSuffix, kPartRecordFile, manifest.SHA256,
                   manifest.Size);
  part.Settle(manifest.SHA256 + kRangesSuffix, kRangesRecordFile);
  return part;
}

ArchivePart ArchivePart::FindRanges(const std::filesystem::path& root, const releases::Manifest& manifest,
                                    const std::string& plan, std::int64_t size) {
  ArchivePart part(root / kDownloadsDirectory, manifest.SHA256 + kRangesSuffix, kRangesRecordFile, plan, size);
  part.Settle(manifest.SHA256 + kPartSuffix, kPartRecordFile);
  return part;
}

void ArchivePart::DropRanges(const std::filesystem::path& root, const releases::Manifest& manifest) {
  // No plan is empty: whatever ranges are kept are not this one's, and go.
  (void)FindRanges(root, manifest, "", 0);
}

void ArchivePart::Settle(std::string_view sibling_data, std::string_view sibling_record) {
  if (!OwnDirectory(directory_)) return;
  PartRecord kept;
  const bool ours = readJSON(record_, kept) && kept.SHA256 == identity_ && kept.Size == size_ && kept.Length > 0 &&
                    kept.Length <= size_;
  if (ours) counted_ = kept.Length;
  // Whatever else is here belongs to another archive or plan, or is a
  // record's temporary name left by a run that died.
  const std::string data_name = platform::PathText(data_.filename());
  const std::string record_name = platform::PathText(record_.filename());
  for (const auto& entry : platform::ListDirectory(directory_).entries) {
    if (entry.name == data_name || (ours && entry.name == record_name) || entry.name == sibling_data ||
        entry.name == sibling_record) {
      continue;
    }
    (void)platform::RemoveAll(directory_ / platform::PathFromText(entry.name));
  }
  auto info = platform::Stat(data_, platform::FollowLinks::kNo);
  if (!info) return;
  // Bytes that nothing counts are not worth keeping, and a part that is not
  // a file of its own (another name of it may lie outside the root) is
  // never read or written.
  if (!ours || info->type != platform::FileType::kRegular || info->links != 1) {
    Drop();
    (void)platform::RemoveAll(data_);  // a directory in the way too
    return;
  }
  if (info->size >= counted_) trusted_ = counted_;
}

void ArchivePart::RemoveLeftovers(const std::filesystem::path& root) {
  const auto directory = root / kDownloadsDirectory;
  if (!OwnDirectory(directory)) return;
  for (const auto& entry : platform::ListDirectory(directory).entries) {
    if (entry.name.starts_with(kRecordTempPrefix)) {
      (void)platform::RemoveAll(directory / platform::PathFromText(entry.name));
    }
  }
}

Status ArchivePart::Rehash(const Context& ctx, releases::Sha256& hash,
                           const std::function<void(std::int64_t hashed)>& hashed) {
  if (trusted_ == 0) return {};
  auto file = platform::File::OpenRegular(data_);
  if (!file) return Fail(std::move(file.error()));
  std::vector<std::byte> buffer(kReadChunk);
  std::int64_t done = 0;
  while (done < trusted_) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(trusted_ - done, kReadChunk));
    auto read = file->Read(std::span(buffer).first(want));
    if (!read) return Fail(std::move(read.error()));
    if (*read == 0) break;
    hash.Update(std::span(buffer).first(*read));
    done += static_cast<std::int64_t>(*read);
    hashed(done);
    if (auto ended = ctx.Err()) return Fail(std::move(*ended));
  }
  if (done < trusted_) {
    hash = releases::Sha256();
    trusted_ = 0;
  }
  return {};
}

std::expected<platform::File, Error> ArchivePart::OpenAt(std::int64_t offset) {
  if (offset < counted_) {
    if (auto counted = Count(0); !counted) return Fail(std::move(counted.error()));
  }
  trusted_ = offset;
  if (auto made = platform::MakeDirectories(directory_, kPrivateDirectoryMode); !made) return Fail(made.error());
  auto file = platform::File::OpenOrCreateSole(data_, kPrivateFileMode);
  if (!file) return Fail(std::move(file.error()));
  if (auto cut = file->Truncate(offset); !cut) return Fail(std::move(cut.error()));
  return file;
}

Status ArchivePart::Keep(platform::File& file, std::int64_t length) {
  if (length == 0) {
    (void)file.Close();
    Drop();
    return {};
  }
  if (length <= counted_) return file.Close();
  Status synced = file.Sync();
  Status closed = file.Close();
  if (!synced) return synced;
  if (!closed) return closed;
  return Count(length);
}

Status ArchivePart::Checkpoint(platform::File& file, std::int64_t length) {
  if (length <= counted_) return {};
  if (auto synced = file.Sync(); !synced) return synced;
  return Count(length);
}

void ArchivePart::Drop() {
  // The record durably counts nothing before the bytes go, so no crash can
  // bring back a count without the bytes it counted; should that write fail,
  // the record still goes first.
  if (counted_ > 0) (void)Count(0);
  (void)platform::Remove(record_);
  (void)platform::Remove(data_);
  counted_ = 0;
  trusted_ = 0;
}

Status ArchivePart::MoveTo(const std::filesystem::path& target) {
  // Without its record the part is never trusted again, whatever happens next.
  if (auto removed = platform::Remove(record_); !removed && !removed.error().not_found()) return removed;
  counted_ = 0;
  trusted_ = 0;
  return platform::Rename(data_, target);
}

Status ArchivePart::Count(std::int64_t length) {
  if (auto written = atomicJSON(record_, PartRecord{.SHA256 = identity_, .Size = size_, .Length = length}); !written) {
    return written;
  }
  counted_ = length;
  return {};
}

}  // namespace updater
