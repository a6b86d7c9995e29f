#include "internal/updater/extract.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/platform/file.h"
#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/zip/entry_rules.h"
#include "internal/zip/zip_archive.h"
#include "internal/zip/zip_layout.h"

namespace updater {

namespace {

namespace fs = std::filesystem;

// Archive permission bits that mark an entry executable.
constexpr unsigned kExecuteBits = 0111;

// Uncompressed bytes copied at a time.
constexpr std::size_t kCopyChunk = std::size_t{256} << 10;

// Beside the entry point, a Windows release needs its game pack and its updater.
constexpr std::string_view kWindowsGameFiles[] = {"Quellstorm.pck", "QuellstormUpdater.exe"};

// Copies `data` into `file`, at most `bound` bytes; returns the bytes copied.
// `copied_so_far` hears the running count after every piece.
[[nodiscard]] std::expected<std::int64_t, Error> Copy(EntryData& data, platform::File& file, std::int64_t bound,
                                                      std::span<std::byte> buffer,
                                                      const std::function<void(std::int64_t)>& copied_so_far) {
  std::int64_t copied = 0;
  while (copied < bound) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(bound - copied, std::ssize(buffer)));
    auto read = data.Read(buffer.first(want));
    if (!read) return Fail(read.error());
    if (*read == 0) break;
    if (auto written = file.Write(buffer.first(*read)); !written) return Fail(written.error());
    copied += static_cast<std::int64_t>(*read);
    copied_so_far(copied);
  }
  return copied;
}

}  // namespace

fs::path Target(const fs::path& root, std::string_view name) {
  return root / platform::PathFromText(name).make_preferred();
}

Status ReleaseDirectories::Make(std::string_view name) {
  if (name.empty() || made_.contains(name)) return {};
  if (auto made = platform::MakeDirectories(Target(root_, name), platform::Mode::kReleaseDirectory); !made) return made;
  for (;;) {
    if (!made_.emplace(name).second) break;  // its parents are known already
    const std::size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) break;
    name = name.substr(0, slash);
  }
  return {};
}

std::string_view Parent(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

platform::Mode ReleaseFileMode(const EntryMode& mode) {
  return (mode.permissions & kExecuteBits) != 0 ? platform::Mode::kExecutableReleaseFile : platform::Mode::kReleaseFile;
}

Status extract(const fs::path& archive, const fs::path& destination, std::int64_t limit,
               std::string_view release_platform, platform::BatchSync* sync,
               const std::function<void(std::int64_t unpacked)>& unpacked) {
  auto opened = ZipArchive::Open(archive);
  if (!opened) return Fail(opened.error());
  const ZipArchive& zip = *opened;
  const std::uint64_t count = zip.size();
  if (count > kMaxArchiveEntries) return Fail("too many archive entries");
  // Entries that share or overlap their data are refused before anything is
  // written; the names are the stored bytes, zero bytes included.
  const auto names = CheckLayout(zip, archive);
  if (!names) return Fail(names.error());

  // Every name and type is checked before anything is written, so a refused
  // archive leaves the destination as it was.
  EntryRules rules(release_platform);
  rules.reserve(count);
  std::vector<std::pair<ZipEntry, CheckedEntry>> entries;
  entries.reserve(count);
  for (std::uint64_t index = 0; index < count; ++index) {
    auto entry = zip.entry(index);
    if (!entry) return Fail(entry.error());
    auto checked = rules.Check((*names)[index], ModeFromAttributes(entry->host, entry->external).type);
    if (!checked) return Fail(checked.error());
    entries.emplace_back(std::move(*entry), *checked);
  }

  ReleaseDirectories directories(destination);
  EntryDecoder decoder(NewInflater());
  std::vector<std::byte> buffer(kCopyChunk);
  std::int64_t total = 0;

  for (const auto& [entry, checked] : entries) {
    if (checked.directory) {
      if (auto made = directories.Make(checked.name); !made) return made;
      continue;
    }
    const EntryMode mode = ModeFromAttributes(entry.host, entry.external);
    const std::int64_t remaining = limit - total;
    if (entry.size > static_cast<std::uint64_t>(remaining)) return Fail(std::string(kOverLimit));
    if (auto made = directories.Make(Parent(checked.name)); !made) return made;
    auto data = EntryData::Open(zip, entry, decoder);
    if (!data) return Fail(data.error());
    auto file = platform::File::CreateExclusive(Target(destination, checked.name), ReleaseFileMode(mode));
    if (!file) return Fail(file.error());  // the data stream closes with `data`

    // One byte past the budget is enough to know the entry does not fit.
    auto copied = Copy(*data, *file, remaining + 1, buffer, [&](std::int64_t copied_so_far) {
      if (unpacked) unpacked(total + copied_so_far);
    });
    const Status data_closed = data->Close();
    // A file that came out whole goes to `sync`, which closes it.
    const Status file_closed =
        copied && data_closed && sync != nullptr ? sync->Written(std::move(*file)) : file->Close();
    if (!copied) return Fail(copied.error());
    if (!data_closed) return data_closed;
    if (!file_closed) return file_closed;
    total += *copied;
    if (total > limit) return Fail(std::string(kOverLimit));
  }
  return {};
}

std::vector<std::string> RequiredNames(const releases::Manifest& manifest) {
  std::vector<std::string> names{manifest.Entrypoint};
  if (manifest.Platform == releases::kWindowsPlatform) {
    names.insert(names.end(), std::begin(kWindowsGameFiles), std::end(kWindowsGameFiles));
  }
  return names;
}

Status validateEntrypoint(const fs::path& directory, const releases::Manifest& manifest) {
  const auto entrypoint = platform::Stat(Target(directory, manifest.Entrypoint), platform::FollowLinks::kNo);
  if (!entrypoint) return Fail("release entrypoint missing");
  if (manifest.Platform == releases::kWindowsPlatform) {
    if (entrypoint->type != platform::FileType::kRegular) return Fail("Windows entrypoint is not executable file");
    for (std::string_view name : kWindowsGameFiles) {
      const auto info = platform::Stat(directory / platform::PathFromText(name), platform::FollowLinks::kNo);
      if (!info || info->type != platform::FileType::kRegular) return Fail("Windows game pack or updater missing");
    }
  }
  if (manifest.Platform == releases::kMacPlatform && entrypoint->type != platform::FileType::kDirectory) {
    return Fail("Mac app bundle missing");
  }
  return {};
}

}  // namespace updater
