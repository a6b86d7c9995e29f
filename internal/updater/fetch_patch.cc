// Building a release from the installed one and the patch file from it. The
// installed files must be the very files the patch applies to, all of them:
// then every file the patch leaves alone is one of the new release, and the
// new release's files are bound to the signature as a whole by the digest
// the index gives of them, which the copied and the patched files together
// must make. Anything short of that leaves the work to the ranges of the
// archive, or the full download.

#include "internal/updater/fetch_patch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/base/scope_guard.h"
#include "internal/platform/file.h"
#include "internal/platform/fs.h"
#include "internal/releases/binary_patch.h"
#include "internal/releases/patch_file.h"
#include "internal/releases/sha256.h"
#include "internal/service/part.h"
#include "internal/updater/extract.h"
#include "internal/updater/ranges.h"
#include "internal/updater/reuse.h"
#include "internal/zip/entry_rules.h"

namespace updater {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBuffer = std::size_t{256} << 10;
constexpr const char* kBadPatchFile = "patch file does not match the entry index";

// One entry of the new release: a directory, a file the patch leaves alone
// (`installed`), or one it makes (`patch`, at `offset` in the patch file)
// from its installed namesake (`before`, when there is one).
struct NewEntry {
  std::string_view name;
  bool directory = false;
  bool executable = false;
  const LocalEntry* installed = nullptr;
  const releases::PatchRecord* patch = nullptr;
  std::uint64_t offset = 0;
  const LocalEntry* before = nullptr;
};

// The entries of the new release, in archive order, under the rules extraction applies.
std::expected<std::vector<NewEntry>, Error> NewEntries(const releases::PatchTable& table,
                                                       const std::vector<LocalEntry>& installed,
                                                       const releases::Manifest& manifest) {
  std::unordered_map<std::string_view, const LocalEntry*> files;
  for (const LocalEntry& entry : installed) {
    if (!entry.directory) files.emplace(entry.name, &entry);
  }
  std::vector<NewEntry> entries;
  std::unordered_set<std::string_view> executable;
  std::uint64_t offset = table.patches;
  for (const releases::PatchRecord& record : table.records) {
    switch (record.op) {
      case releases::PatchOp::kPatch: {
        const auto namesake = files.find(record.name);
        entries.push_back({.name = record.name,
                           .executable = record.executable,
                           .patch = &record,
                           .offset = offset,
                           .before = namesake == files.end() ? nullptr : namesake->second});
        if (namesake != files.end()) files.erase(namesake);
        offset += record.length;
        break;
      }
      case releases::PatchOp::kRemove:
        if (files.erase(record.name) == 0) return Fail(kBadPatchFile);
        break;
      case releases::PatchOp::kDirectory:
        entries.push_back({.name = record.name, .directory = true});
        break;
      case releases::PatchOp::kExecutable:
        executable.insert(record.name);
        break;
    }
  }
  for (const auto& [name, file] : files) {
    entries.push_back({.name = name, .executable = executable.erase(name) > 0, .installed = file});
  }
  // An executable file the patch leaves alone must be one.
  if (!executable.empty()) return Fail(kBadPatchFile);

  const auto stored = [](const NewEntry& entry) { return std::string(entry.name) + (entry.directory ? "/" : ""); };
  std::ranges::sort(entries, [&](const NewEntry& a, const NewEntry& b) { return stored(a) < stored(b); });
  EntryRules rules(manifest.Platform);
  rules.reserve(entries.size());
  std::uint64_t total = 0;
  for (const NewEntry& entry : entries) {
    auto checked = rules.Check(stored(entry), entry.directory ? EntryType::kDirectory : EntryType::kRegular);
    if (!checked) return Fail(checked.error());
    if (entry.directory) continue;
    const std::uint64_t size = entry.patch != nullptr ? entry.patch->size : entry.installed->size;
    if (size > static_cast<std::uint64_t>(manifest.UnpackedSize) - total) return Fail(kOverLimit);
    total += size;
  }
  return entries;
}

// Writes the file that `entry`'s patch makes of its installed namesake (or of nothing).
std::expected<releases::Sha256Digest, Error> Patch(const NewEntry& entry, platform::File& patches,
                                                   const fs::path& payload, ReleaseDirectories& directories,
                                                   platform::BatchSync& sync) {
  platform::File old_file;
  std::uint64_t old_size = 0;
  if (entry.before != nullptr) {
    auto opened = platform::File::OpenRegular(entry.before->path);
    if (!opened) return Fail(opened.error());
    old_file = std::move(*opened);
    old_size = entry.before->size;
  }
  if (auto made = directories.Make(Parent(entry.name)); !made) return Fail(made.error());
  auto file = platform::File::CreateExclusive(
      Target(payload, entry.name),
      ReleaseFileMode({.type = EntryType::kRegular, .permissions = entry.executable ? 0755u : 0644u}));
  if (!file) return Fail(file.error());
  releases::Sha256 hash;
  const auto sink = [&](std::span<const std::byte> bytes) -> Status {
    hash.Update(bytes);
    return file->Write(bytes);
  };
  if (auto applied = releases::ApplyPatch({.file = old_file, .size = old_size},
                                          {.file = patches, .offset = entry.offset, .size = entry.patch->length},
                                          entry.patch->size, sink);
      !applied) {
    return Fail(applied.error());
  }
  if (auto synced = sync.Written(std::move(*file)); !synced) return Fail(synced.error());
  return hash.RawDigest();
}

}  // namespace

Status BuildFromPatch(const Updater& updater, const Context& ctx, const HttpClient& client,
                      const std::vector<LocalEntry>& installed, const fs::path& staging, const fs::path& payload,
                      const releases::Manifest& manifest, const releases::EntryIndex& index,
                      const ProgressFunc& progress, bool& stopped) {
  if (releases::DigestHex(releases::FilesDigest(FilesOf(installed))) != index.PatchBase) return Fail(kNotPatchBase);

  // Fetched whole: a client that has the release before needs all of it.
  const auto size = static_cast<std::int64_t>(index.PatchSize);
  ArchivePart part =
      ArchivePart::FindRanges(updater.Root, manifest, releases::Sha256Hex("patch " + index.PatchSHA256), size);
  if (part.length() > 0)
    updater.Note("fetch-changed: patch resumes from " + std::to_string(part.length()) + " kept bytes");
  ProgressThrottle report_received(progress, "downloading", size);
  std::int64_t received = 0;
  const auto count = [&](std::size_t bytes) {
    received += static_cast<std::int64_t>(bytes);
    report_received(received);
  };
  if (auto fetched = FetchIntoPart(client, ctx, manifest.URL + std::string(releases::kPatchFileSuffix), size,
                                   {{0, index.PatchSize}}, size, part, count, stopped);
      !fetched) {
    return fetched;
  }
  // Whatever comes next, these bytes are not needed again.
  ScopeGuard drop_part([&] { part.Drop(); });
  if (progress) progress("downloading", size, size);

  auto patches = platform::File::OpenRegular(part.path());
  if (!patches) return Fail(patches.error());
  std::vector<std::byte> buffer(kBuffer);
  releases::Sha256 hash;
  std::string head;
  for (std::uint64_t at = 0;;) {
    auto read = patches->ReadAt(static_cast<std::int64_t>(at), buffer);
    if (!read) return Fail(read.error());
    if (*read == 0) break;
    const auto bytes = std::span(buffer).first(*read);
    hash.Update(bytes);
    if (head.size() < releases::kMaxPatchTable) {
      const auto kept = std::min(bytes.size(), releases::kMaxPatchTable - head.size());
      head.append(reinterpret_cast<const char*>(bytes.data()), kept);
    }
    at += *read;
  }
  if (hash.HexDigest() != index.PatchSHA256) return Fail(kBadPatchFile);
  auto table = releases::ParsePatchTable(head, index.PatchSize);
  if (!table) return Fail(kBadPatchFile);
  auto entries = NewEntries(*table, installed, manifest);
  if (!entries) return Fail(entries.error());

  if (auto made = platform::MakeDirectory(payload, kPrivateDirectoryMode); !made) return made;
  platform::BatchSync sync(staging);
  ReleaseDirectories directories(payload);
  ProgressThrottle report_verified(progress, "verifying", manifest.UnpackedSize);
  std::int64_t verified = 0;
  std::vector<releases::ReleaseFile> after;
  for (const NewEntry& entry : *entries) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (entry.directory) {
      if (auto made = directories.Make(entry.name); !made) return made;
      continue;
    }
    if (entry.installed != nullptr) {
      const Entry copy{.name = entry.name,
                       .mode = {.type = EntryType::kRegular, .permissions = entry.executable ? 0755u : 0644u},
                       .size = entry.installed->size,
                       .digest = releases::DigestHex(entry.installed->digest)};
      auto reused = Reuse(entry.installed->path, payload, copy, directories, sync, buffer, [](std::uint64_t) {});
      if (!reused) return Fail(reused.error());
      if (!*reused) return Fail(kNotPatchBase);
      after.push_back({.name = entry.name, .size = copy.size, .digest = entry.installed->digest});
    } else {
      auto made = Patch(entry, *patches, payload, directories, sync);
      if (!made) return Fail(made.error());
      after.push_back({.name = entry.name, .size = entry.patch->size, .digest = *made});
    }
    verified += static_cast<std::int64_t>(after.back().size);
    report_verified(verified);
  }
  if (releases::DigestHex(releases::FilesDigest(std::move(after))) != index.PatchResult) return Fail(kPatchMismatch);
  if (progress) progress("verifying", manifest.UnpackedSize, manifest.UnpackedSize);
  return sync.Finish();
}

}  // namespace updater
