/*
 * Turns two release archives into one patch stream by unpacking both, matching their files by name
 * and comparing size and digest. What differs becomes a record in memory, while the patch bytes
 * collect in a scratch file. Only when both are complete does the encoded table go out, followed
 * by those bytes, hashed and counted on the way.
 */
#include "tools/release/patch_file.h"

#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/scope_guard.h"
#include "internal/platform/file.h"
#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/releases/binary_patch.h"
#include "internal/releases/manifest.h"
#include "internal/releases/patch_file.h"
#include "internal/releases/sha256.h"
#include "internal/updater/extract.h"
#include "internal/updater/local_chunks.h"
#include "tools/release/files.h"
#include "tools/release/progress.h"

namespace updater::tool {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBuffer = std::size_t{256} << 10;

// The files and directories of `archive` unpacked into `directory`, in archive order.
std::expected<std::vector<LocalEntry>, Error> Unpacked(const fs::path& archive, const fs::path& directory,
                                                       std::string_view platform, std::span<std::byte> buffer) {
  if (auto made = platform::MakeDirectory(directory, platform::Mode::kPrivateDirectory); !made) {
    return Fail(made.error());
  }
  // The error gets the archive's path in front, since two archives go through here and the message
  // alone may not tell which one failed.
  if (auto unpacked = extract(archive, directory, releases::kMaxUnpackedSize, platform); !unpacked) {
    return Fail(platform::PathText(archive) + ": " + unpacked.error().message());
  }
  LocalChunks wholes(false);
  return Survey(directory, wholes, buffer, Context::Background());
}

}  // namespace

// Comparing and patching end before the first byte reaches `out`, so a failure there leaves the
// sink untouched. A later failure, in rereading or in `out` itself, can leave partial output that
// the caller has to drop.
std::expected<PatchFileInfo, Error> MakePatchFile(const fs::path& previous, const fs::path& archive,
                                                  std::string_view platform,
                                                  const std::function<Status(std::span<const std::byte>)>& out) {
  auto made = MakeScratchDirectory("updater-patch-");
  if (!made) return Fail(made.error());
  const fs::path scratch = *made;
  // Declared before the files opened below, so it runs after they are closed; Windows can refuse
  // to delete a file that is still open. A failed removal does not change the result.
  ScopeGuard remove([&] { (void)platform::RemoveAll(scratch); });

  // One buffer serves both surveys and the final copy, which run one after another.
  std::vector<std::byte> buffer(kBuffer);
  auto old_entries = Unpacked(previous, scratch / "old", platform, buffer);
  if (!old_entries) return Fail(old_entries.error());
  auto new_entries = Unpacked(archive, scratch / "new", platform, buffer);
  if (!new_entries) return Fail(new_entries.error());

  // Values point into `*old_entries`, so that vector must not grow or go away while the map is in
  // use.
  std::unordered_map<std::string_view, const LocalEntry*> old_files;
  for (const LocalEntry& entry : *old_entries) {
    if (!entry.directory) old_files.emplace(entry.name, &entry);
  }

  // The patches go to a file of their own first: the table before them
  // gives their lengths.
  const fs::path patches_path = scratch / "patches";
  auto patches = platform::File::CreateExclusive(patches_path, platform::Mode::kPrivateRecord);
  if (!patches) return Fail(patches.error());
  const auto to_patches = [&](std::span<const std::byte> bytes) { return patches->Write(bytes); };
  Progress progress("patching from " + platform::PathText(previous));
  std::uint64_t done = 0, total = 0;
  for (const LocalEntry& entry : *new_entries) total += entry.size;

  std::vector<releases::PatchRecord> records;
  for (const LocalEntry& entry : *new_entries) {
    // Directories are not compared: each one in the new release gets a record, even if the old
    // release had it too.
    if (entry.directory) {
      records.push_back({.op = releases::PatchOp::kDirectory, .name = entry.name});
      continue;
    }
    const auto old = old_files.find(entry.name);
    const LocalEntry* before = old == old_files.end() ? nullptr : old->second;
    // Taken out once matched, changed or not, so the names still in the map at the end drive the
    // removals below.
    if (before != nullptr) old_files.erase(old);
    // Same content needs no patch bytes. An executable file still gets a record, whether or not
    // its old copy had the bit.
    if (before != nullptr && before->size == entry.size && before->digest == entry.digest) {
      if (entry.executable) records.push_back({.op = releases::PatchOp::kExecutable, .name = entry.name});
    } else {
      // A file without an old counterpart is patched from a default File of size 0, so new and
      // changed files share one path.
      platform::File old_file;
      if (before != nullptr) {
        auto opened = platform::File::OpenRead(before->path);
        if (!opened) return Fail(opened.error());
        old_file = std::move(*opened);
      }
      auto new_file = platform::File::OpenRead(entry.path);
      if (!new_file) return Fail(new_file.error());
      std::uint64_t length = 0;
      // Patches lie end to end in the scratch file, so the lengths tell them apart: after patches
      // of 100 and 40 bytes, a third starts at offset 140.
      const auto counted = [&](std::span<const std::byte> bytes) {
        length += bytes.size();
        return to_patches(bytes);
      };
      if (auto patched = releases::MakePatch({.file = old_file, .size = before != nullptr ? before->size : 0},
                                             {.file = *new_file, .size = entry.size}, counted);
          !patched) {
        return Fail(platform::PathText(entry.path) + ": " + patched.error().message());
      }
      records.push_back({.op = releases::PatchOp::kPatch,
                         .executable = entry.executable,
                         .name = entry.name,
                         .size = entry.size,
                         .length = length});
    }
    done += entry.size;
    progress.Update(static_cast<std::int64_t>(done), static_cast<std::int64_t>(total));
  }
  // Walks the survey's list, not the map, whose iteration order is unspecified and would leak into
  // the table.
  for (const LocalEntry& entry : *old_entries) {
    if (!entry.directory && old_files.contains(entry.name)) {
      records.push_back({.op = releases::PatchOp::kRemove, .name = entry.name});
    }
  }
  // Closed before it is reopened by path, so a write error that shows only at closing stops the
  // build here.
  if (auto closed = patches->Close(); !closed) return Fail(closed.error());

  PatchFileInfo info{.base = releases::DigestHex(releases::FilesDigest(FilesOf(*old_entries))),
                     .result = releases::DigestHex(releases::FilesDigest(FilesOf(*new_entries)))};
  releases::Sha256 hash;
  // The table and the patches both pass through here, so size and hash cover the whole stream.
  const auto emit = [&](std::span<const std::byte> bytes) {
    hash.Update(bytes);
    info.size += bytes.size();
    return out(bytes);
  };
  const std::string table = releases::EncodePatchTable(records);
  if (auto written = emit(std::as_bytes(std::span(table))); !written) return Fail(written.error());
  auto reread = platform::File::OpenRead(patches_path);
  if (!reread) return Fail(reread.error());
  for (;;) {
    auto read = reread->Read(buffer);
    if (!read) return Fail(read.error());
    if (*read == 0) break;
    // A read may fill only part of the buffer; the rest still holds older bytes.
    if (auto written = emit(std::span(buffer).first(*read)); !written) return Fail(written.error());
  }
  info.sha256 = hash.HexDigest();
  return info;
}

}  // namespace updater::tool
