/*
 * Fills a payload entry from an installed file whose content proves to match. Type and size are
 * tested first, before anything is created; then one pass reads, writes and hashes through the
 * caller's buffer. A full match hands the copy to the batch sync, a mismatch removes it.
 */
#include "internal/updater/reuse.h"

#include <utility>

#include "internal/platform/fs.h"
#include "internal/releases/sha256.h"

namespace updater {

std::expected<bool, Error> Reuse(const std::filesystem::path& source_path, const std::filesystem::path& payload,
                                 const Entry& entry, ReleaseDirectories& directories, platform::BatchSync& sync,
                                 std::span<std::byte> buffer,
                                 const std::function<void(std::uint64_t copied)>& copying) {
  const auto info = platform::Stat(source_path, platform::FollowLinks::kNo);
  if (!info || info->type != platform::FileType::kRegular || static_cast<std::uint64_t>(info->size) != entry.size) {
    return false;
  }
  auto source = platform::File::OpenRegular(source_path);
  if (!source) return false;
  if (auto made = directories.Make(Parent(entry.name)); !made) return Fail(made.error());
  const std::filesystem::path target = Target(payload, entry.name);
  auto file = platform::File::CreateExclusive(target, ReleaseFileMode(entry.mode));
  if (!file) return Fail(file.error());
  releases::Sha256 hash;
  std::uint64_t copied = 0;
  bool same = true;
  for (;;) {
    auto read = source->Read(buffer);
    if (!read) return Fail(read.error());
    if (*read == 0) break;
    copied += *read;
    // Tested before the write, so a source that grew since the Stat never puts more than
    // entry.size bytes into the target: with size 100 and a 64-byte buffer, a second full read
    // makes 128 and ends the loop.
    if (copied > entry.size) {
      same = false;
      break;
    }
    const auto chunk = buffer.first(*read);
    if (auto written = file->Write(chunk); !written) return Fail(written.error());
    hash.Update(chunk);
    copying(copied);
  }
  // A source that shrank leaves `same` true, so the count is compared too.
  if (!same || copied != entry.size || hash.HexDigest() != entry.digest) {
    (void)file->Close();
    if (auto removed = platform::Remove(target); !removed) return Fail(removed.error());
    return false;
  }
  if (auto synced = sync.Written(std::move(*file)); !synced) return Fail(synced.error());
  return true;
}

}  // namespace updater
