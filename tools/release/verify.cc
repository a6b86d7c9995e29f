#include "tools/release/verify.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/scope_guard.h"
#include "internal/flags/quote.h"
#include "internal/platform/file.h"
#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/releases/patch_file.h"
#include "internal/releases/encode.h"
#include "internal/releases/entry_index.h"
#include "internal/releases/envelope.h"
#include "internal/releases/messages.h"
#include "internal/releases/safe_path.h"
#include "internal/releases/sha256.h"
#include "internal/releases/url.h"
#include "internal/service/service.h"
#include "internal/store/layout.h"
#include "internal/updater/extract.h"
#include "internal/zip/entry_rules.h"
#include "internal/zip/zip_archive.h"
#include "internal/zip/zip_layout.h"
#include "tools/release/chunk_list.h"
#include "tools/release/entry_index.h"
#include "tools/release/files.h"
#include "tools/release/progress.h"
#include "tools/release/tree.h"
#include "tools/release/trust.h"

namespace updater::tool {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHashChunk = 1 << 16;

// The bytes of all regular files below `directory`.
std::expected<std::int64_t, Error> FileBytes(const fs::path& directory) {
  std::int64_t total = 0;
  std::vector<fs::path> pending{directory};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    platform::Listing listing = platform::ListDirectory(current);
    if (listing.error) return Fail(*listing.error);
    for (const platform::DirEntry& entry : listing.entries) {
      if (entry.type == platform::FileType::kDirectory) {
        pending.push_back(current / entry.name);
      } else if (entry.type == platform::FileType::kRegular) {
        auto info = platform::Stat(current / entry.name, platform::FollowLinks::kNo);
        if (!info) return Fail(info.error());
        total += info->size;
      }
    }
  }
  return total;
}

// The lower-case SHA-256 of the file at `path`, read once.
std::expected<std::string, Error> HashFile(const fs::path& path) {
  auto file = platform::File::OpenRead(path);
  if (!file) return Fail(file.error());
  const auto info = platform::Stat(path, platform::FollowLinks::kYes);
  Progress progress("hashing " + platform::PathText(path));
  releases::Sha256 hash;
  std::array<std::byte, kHashChunk> buffer;
  std::int64_t done = 0;
  for (;;) {
    auto n = file->Read(buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    hash.Update(std::span(buffer.data(), *n));
    done += static_cast<std::int64_t>(*n);
    progress.Update(done, info ? info->size : 0);
  }
  return hash.HexDigest();
}

// The file of `tree` that serves `url` when the tree is published at
// `gateway`, or nothing when no file of the tree can.
std::optional<fs::path> ServedFile(const fs::path& tree, const releases::Url& url, const releases::Url& gateway) {
  std::string_view path = url.path;
  std::string_view prefix = gateway.path;
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (!path.starts_with(prefix) || !path.substr(prefix.size()).starts_with('/')) return std::nullopt;
  path.remove_prefix(prefix.size() + 1);
  if (!releases::SafePath(path)) return std::nullopt;
  return tree / fs::path(std::string(path));
}

// Why the first entry of `archive` that the rules of `platform` refuse is
// refused, in the terms of whoever made the archive: the rule's message with
// the entry and, for a name that is no safe path, what makes it unsafe.
// Nothing when the rules refuse none.
std::optional<std::string> RefusedEntry(const fs::path& archive, std::string_view platform) {
  auto zip = ZipArchive::Open(archive);
  if (!zip) return std::nullopt;
  const auto names = CheckLayout(*zip, archive);
  if (!names) return std::nullopt;
  EntryRules rules(platform);
  for (std::uint64_t index = 0; index < names->size(); ++index) {
    auto entry = zip->entry(index);
    if (!entry) return std::nullopt;
    const std::string& stored = (*names)[index];
    auto checked = rules.Check(stored, ModeFromAttributes(entry->host, entry->external).type);
    if (checked) continue;
    std::string why = checked.error().message();
    std::string_view name = stored;
    if (name.ends_with('/')) name.remove_suffix(1);
    if (!releases::SafePath(name)) why += ": " + UnsafeReason(stored, name);
    return why;
  }
  return std::nullopt;
}

// The entry index beside `archive`, when there is one: it must verify with
// `keys` and say, byte for byte, what the publisher makes of that archive,
// or a client would fetch entries that are not what it expects; and the
// chunk list whose pages it names must serve a client as it expects.
// The patch file `index` names: its size and SHA-256, and a table that reads.
Status CheckPatchFile(const fs::path& path, const releases::EntryIndex& index) {
  const std::string problem =
      platform::PathText(path) + ": patch file missing or not the one its entry index names; players would fetch more";
  auto bytes = ReadFile(path, static_cast<std::size_t>(index.PatchSize) + 1);
  if (!bytes || bytes->size() != index.PatchSize || releases::Sha256Hex(*bytes) != index.PatchSHA256) {
    return Fail(problem);
  }
  if (!releases::ParsePatchTable(std::string_view(*bytes).substr(0, releases::kMaxPatchTable), bytes->size())) {
    return Fail(problem);
  }
  return {};
}

Status VerifyIndex(const fs::path& path, const fs::path& archive, const releases::Manifest& manifest,
                   const releases::Keys& keys) {
  auto info = platform::Stat(path, platform::FollowLinks::kYes);
  if (!info) {
    if (info.error().not_found()) return {};
    return Fail(info.error());
  }
  const std::string where = platform::PathText(path) + ": ";
  if (info->size > static_cast<std::int64_t>(releases::kMaxEntryIndexSize))
    return Fail(where + "entry index too large");
  auto text = ReadFile(path, releases::kMaxEntryIndexSize);
  if (!text) return Fail(text.error());
  auto index = releases::VerifyEntryIndex(*text, keys);
  if (!index) return Fail(where + index.error().message());
  // An index published before pages holds its entries itself, which is as good.
  std::string pages;
  const PageSink entry_pages = [&](std::string_view page) {
    pages += page;
    return Status{};
  };
  auto expected = MakeEntryIndex(
      archive, manifest, [](std::string_view) { return Status{}; }, index->paged() ? entry_pages : nullptr);
  if (!expected) return Fail(expected.error());
  // The patch comes from the release before, which the archive does not say: its file is checked by itself.
  expected->PatchBase = index->PatchBase;
  expected->PatchResult = index->PatchResult;
  expected->PatchSize = index->PatchSize;
  expected->PatchSHA256 = index->PatchSHA256;
  if (releases::Encode(*index) != releases::Encode(*expected))
    return Fail(where + "entry index does not match its archive");
  if (index->patched()) {
    if (auto patch = CheckPatchFile(PatchFilePath(archive), *index); !patch) return patch;
  }
  if (!index->paged()) return CheckChunkList(ChunkListPath(archive), archive, *index);
  const fs::path pages_path = EntryPagesPath(archive);
  auto served = ReadFile(pages_path, pages.size() + 1);
  if (!served || *served != pages) {
    return Fail(platform::PathText(pages_path) +
                ": entry pages missing or not those of their archive; players would fetch the whole archive");
  }
  auto flat = releases::Unpage(*index, pages);
  if (!flat) return Fail(where + flat.error().message());
  return CheckChunkList(ChunkListPath(archive), archive, *flat);
}

}  // namespace

std::string UnsafeReason(std::string_view stored, std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name.find('\0') != std::string_view::npos) return "the name holds a zero byte";
  if (name.find('\\') != std::string_view::npos) {
    return "its parts are separated by \"\\\" (archive names use \"/\")";
  }
  if (name.find(':') != std::string_view::npos) return "the name holds a colon";
  if (name.starts_with('/')) return "the name is absolute";
  if (stored.starts_with("./")) return "the name starts with \"./\", as names that tar makes from \".\" do";
  for (std::size_t start = 0;;) {
    const std::size_t end = name.find('/', start);
    const std::string_view element = name.substr(start, end - start);
    if (element.empty()) return "the name holds an empty part (\"//\")";
    if (element == ".") return "the name holds a \".\" part";
    if (element == "..") return "the name climbs out with \"..\"";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "the name is " + std::to_string(name.size()) + " bytes long, at most 239";
}

Status CheckTopLevelNames(const std::vector<std::string>& names, const std::vector<std::string>& required) {
  const std::string manifest_file = LowerCaseName(kReleaseManifestFile);
  const std::string marker = LowerCaseName(kRunMarkerPrefix);
  for (const std::string& name : names) {
    const std::string lower = LowerCaseName(name);
    if (lower == manifest_file) {
      return Fail(name + ": named like the updater's copy of the signed release (\"" +
                  std::string(kReleaseManifestFile) + "\"), which it writes into every version directory itself");
    }
    if (lower.starts_with(marker)) {
      return Fail(name + ": named like the updater's run markers (\"" + std::string(kRunMarkerPrefix) +
                  "\" and a process ID), which keep a version directory for as long as that process lives");
    }
  }
  for (const std::string& wanted : required) {
    if (std::ranges::find(names, wanted) != names.end()) continue;
    const std::string lower = LowerCaseName(wanted);
    for (const std::string& name : names) {
      if (LowerCaseName(name) == lower) {
        return Fail(name + ": the updater looks for \"" + wanted +
                    "\" by its exact name; one that differs in letter case is found on Windows, not on other systems");
      }
    }
  }
  return {};
}

std::expected<std::int64_t, Error> TryUnpack(const fs::path& archive, std::int64_t limit,
                                             const releases::Manifest& manifest) {
  auto made = MakeScratchDirectory("updater-release-");
  if (!made) return Fail(made.error());
  const fs::path scratch = *made;
  ScopeGuard remove([&] { (void)platform::RemoveAll(scratch); });
  const fs::path payload = scratch / "payload";
  if (auto created = platform::MakeDirectory(payload, platform::Mode::kPrivateDirectory); !created)
    return Fail(created.error());
  if (auto unpacked = extract(archive, payload, limit, manifest.Platform); !unpacked) {
    // The updater names the entry; the studio also needs to know what to change.
    const auto refused = RefusedEntry(archive, manifest.Platform);
    if (!refused || !refused->starts_with(unpacked.error().message())) return Fail(unpacked.error());
    return Fail(*refused + "; make the archive with `updater-release pack`");
  }
  std::vector<std::string> top;
  platform::Listing listing = platform::ListDirectory(payload);
  if (listing.error) return Fail(*listing.error);
  for (const platform::DirEntry& entry : listing.entries) top.push_back(entry.name);
  if (auto named = CheckTopLevelNames(top, RequiredNames(manifest)); !named) return Fail(named.error());
  if (auto valid = validateEntrypoint(payload, manifest); !valid) {
    // Which names the updater looks for, spelt exactly.
    std::string needed;
    for (const std::string& name : RequiredNames(manifest)) needed += (needed.empty() ? "" : ", ") + Quote(name);
    return Fail(valid.error().message() + ": a " + manifest.Platform + " release holds " + needed +
                " at its top (a directory for the Mac app bundle, regular files on Windows)");
  }
  return FileBytes(payload);
}

std::expected<releases::Manifest, Error> VerifyRelease(const fs::path& tree, std::string_view platform,
                                                       const releases::Keys& keys,
                                                       std::optional<std::string_view> gateway) {
  const fs::path envelope = EnvelopePath(tree, platform);
  // The updater stops reading one byte past its limit and gives up.
  auto info = platform::Stat(envelope, platform::FollowLinks::kYes);
  if (info && info->size > static_cast<std::int64_t>(releases::kMaxEnvelopeSize)) return Fail(kResponseTooLarge);
  auto answer = ReadFile(envelope, releases::kMaxEnvelopeSize);
  if (!answer) return Fail(answer.error());
  auto manifest = releases::Verify(*answer, keys);
  if (!manifest) {
    const std::string& message = manifest.error().message();
    if (message != releases::kSignatureFailed && message != releases::kInvalidEnvelope) return Fail(manifest.error());
    return Fail(message + ": " + ExplainSignature(*answer, keys));
  }
  if (manifest->Platform != platform) return Fail(releases::kOtherPlatform);

  // Verify has checked that the url parses, is https and has no user part.
  const std::optional<releases::Url> url = releases::ParseUrl(manifest->URL);
  std::string origin = gateway ? std::string(*gateway) : url->scheme + "://" + url->host;
  const ReleaseService service{.Gateway = origin, .Client = std::nullopt};
  if (!service.allowed(*url)) return Fail(releases::kOriginNotAllowed);
  const std::optional<releases::Url> served_at = releases::ParseUrl(origin);  // allowed() parsed it
  const std::optional<fs::path> archive = ServedFile(tree, *url, *served_at);
  if (!archive) return Fail(releases::kDownloadUnavailable);
  info = platform::Stat(*archive, platform::FollowLinks::kYes);
  if (!info || info->type != platform::FileType::kRegular) return Fail(releases::kDownloadUnavailable);
  if (info->size > manifest->Size) return Fail(releases::kDeclaredTooLarge);
  if (info->size != manifest->Size) return Fail(releases::kDownloadMismatch);
  auto digest = HashFile(*archive);
  if (!digest) return Fail(digest.error());
  if (*digest != manifest->SHA256) return Fail(releases::kDownloadMismatch);

  if (auto unpacked = TryUnpack(*archive, manifest->UnpackedSize, *manifest); !unpacked) {
    return Fail(unpacked.error());
  }
  if (auto index = VerifyIndex(EntryIndexPath(*archive), *archive, *manifest, keys); !index) {
    return Fail(index.error());
  }
  return manifest;
}

std::expected<std::vector<VerifiedRelease>, Error> VerifyTree(const fs::path& tree,
                                                              std::optional<std::string_view> platform,
                                                              const releases::Keys& keys,
                                                              std::optional<std::string_view> gateway) {
  std::vector<std::string> platforms;
  const fs::path manifests = tree / fs::path(std::string(kManifestDirectory));
  if (platform) {
    if (!platform::Exists(EnvelopePath(tree, *platform))) {
      return Fail(platform::PathText(tree) + ": not a release tree (no " + std::string(kManifestDirectory) + "/" +
                  std::string(*platform) + ")");
    }
    platforms.emplace_back(*platform);
  } else {
    platform::Listing listing = platform::ListDirectory(manifests);
    for (const platform::DirEntry& entry : listing.entries) {
      // Names starting with "." are unfinished writes of publish, never served envelopes.
      if (entry.type == platform::FileType::kRegular && !entry.name.starts_with('.')) {
        platforms.push_back(entry.name);
      }
    }
    if (platforms.empty()) {
      return Fail(platform::PathText(tree) + ": not a release tree (no " + std::string(kManifestDirectory) +
                  "/<platform>)");
    }
  }

  std::vector<VerifiedRelease> verified;
  for (const std::string& name : platforms) {
    auto manifest = VerifyRelease(tree, name, keys, gateway);
    if (!manifest) return Fail(name + ": " + manifest.error().message());
    verified.push_back({.platform = name, .manifest = std::move(*manifest)});
  }
  return verified;
}

std::vector<std::string> TreeWarnings(const fs::path& tree, const std::vector<VerifiedRelease>& verified) {
  std::vector<std::string> warnings;
  for (const VerifiedRelease& release : verified) {
    const fs::path archive =
        tree / fs::path(ArchiveName(release.platform, release.manifest.Sequence, release.manifest.SHA256));
    if (platform::Exists(archive) && !platform::Exists(EntryIndexPath(archive))) {
      warnings.push_back(release.platform + ": no entry index beside " + platform::PathText(archive) +
                         ": players download the whole archive for every update");
    }
  }
  std::vector<fs::path> pending{tree};
  while (!pending.empty()) {
    const fs::path directory = std::move(pending.back());
    pending.pop_back();
    platform::Listing listing = platform::ListDirectory(directory);
    for (const platform::DirEntry& entry : listing.entries) {
      const fs::path path = directory / entry.name;
      if (entry.name.starts_with('.') && entry.name.find(".tmp-") != std::string::npos) {
        warnings.push_back(platform::PathText(path) + ": left over by an unfinished write; remove it, never upload it");
      } else if (entry.type == platform::FileType::kDirectory) {
        pending.push_back(path);
      }
    }
  }
  for (const std::string os : {releases::kWindowsPlatform, releases::kMacPlatform}) {
    const auto served = std::ranges::find(verified, os, &VerifiedRelease::platform);
    const std::uint64_t sequence = served == verified.end() ? 0 : served->manifest.Sequence;
    const fs::path archives = tree / "releases" / os;
    platform::Listing listing = platform::ListDirectory(archives);
    for (const platform::DirEntry& entry : listing.entries) {
      if (entry.name.starts_with('.') || !entry.name.ends_with(".zip")) continue;
      std::uint64_t number = 0;
      const auto parsed = std::from_chars(entry.name.data(), entry.name.data() + entry.name.size(), number);
      if (parsed.ec != std::errc() || *parsed.ptr != '-' || number <= sequence) continue;
      warnings.push_back(platform::PathText(archives / entry.name) + ": no envelope names it (the " + os +
                         " envelope serves " + (sequence == 0 ? "nothing" : "sequence " + std::to_string(sequence)) +
                         "): upload its envelope, or remove it");
    }
  }
  return warnings;
}

}  // namespace updater::tool
