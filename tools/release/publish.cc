#include "tools/release/publish.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "internal/platform/atomic_file.h"
#include "internal/platform/file.h"
#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/releases/envelope.h"
#include "internal/releases/patch_file.h"
#include "internal/releases/keys.h"
#include "internal/releases/sha256.h"
#include "internal/releases/url.h"
#include "internal/service/service.h"
#include "tools/release/entry_index.h"
#include "tools/release/files.h"
#include "tools/release/patch_file.h"
#include "tools/release/progress.h"
#include "tools/release/tree.h"
#include "tools/release/trust.h"
#include "tools/release/verify.h"

namespace updater::tool {

namespace fs = std::filesystem;

fs::path EnvelopePath(const fs::path& tree, std::string_view platform) {
  return tree / fs::path(std::string(kManifestDirectory)) / fs::path(std::string(platform));
}

fs::path EntryIndexPath(const fs::path& archive) {
  return fs::path(archive).concat(std::string(releases::kEntryIndexSuffix));
}

fs::path ChunkListPath(const fs::path& archive) {
  return fs::path(archive).concat(std::string(releases::kChunkListSuffix));
}

fs::path EntryPagesPath(const fs::path& archive) {
  return fs::path(archive).concat(std::string(releases::kEntryPagesSuffix));
}

fs::path PatchFilePath(const fs::path& archive) {
  return fs::path(archive).concat(std::string(releases::kPatchFileSuffix));
}

std::string ArchiveName(std::string_view platform, std::uint64_t sequence, std::string_view sha256) {
  return "releases/" + std::string(platform) + "/" + std::to_string(sequence) + "-" + std::string(sha256) + ".zip";
}

std::string EntrypointOf(std::string_view platform) {
  return platform == releases::kMacPlatform ? "Quellstorm.app" : "Quellstorm.exe";
}

namespace {

constexpr std::size_t kCopyChunk = 1 << 16;

// Checks what can be checked before anything is copied, with messages that
// say which argument is wrong; the manifest's own rules follow later.
Status CheckRequest(const PublishRequest& request) {
  if (request.platform != releases::kWindowsPlatform && request.platform != releases::kMacPlatform) {
    return Fail("unknown platform \"" + request.platform + "\" (windows-amd64 or darwin-universal)");
  }
  if (!releases::IsIdentifier(request.build)) {
    return Fail("invalid build label \"" + request.build + "\" (1 to 80 of A-Z a-z 0-9 . _ -)");
  }
  if (request.sequence < 1 || request.sequence > releases::kMaxSequence) {
    return Fail("sequence " + std::to_string(request.sequence) + " outside 1 to " +
                std::to_string(releases::kMaxSequence));
  }
  return {};
}

// The url the archive named `name` will have under `base_url`.
std::string ArchiveUrl(std::string base_url, std::string_view name) {
  while (base_url.ends_with('/')) base_url.pop_back();
  return base_url + "/" + std::string(name);
}

// The updater fetches the archive only from its gateway's origin (and follows
// redirects only there), so an archive elsewhere fails every player.
Status CheckOrigin(const PublishRequest& request) {
  if (!request.gateway) return {};
  const std::string url = ArchiveUrl(request.base_url, ArchiveName(request.platform, request.sequence, "0"));
  const std::optional<releases::Url> parsed = releases::ParseUrl(url);
  const ReleaseService service{.Gateway = *request.gateway, .Client = std::nullopt};
  if (!parsed || !service.allowed(*parsed)) {
    return Fail("artifact origin not allowed: -base-url " + request.base_url +
                " is not on the origin of the updater's gateway " + *request.gateway +
                " (https, the same host and port, no user part); the updater fetches archives and follows redirects "
                "only there, so serve the tree at the gateway's origin");
  }
  return {};
}

// Refuses to go back or to stand still: the updater refuses a sequence below
// the one it has seen, and a different envelope under the same sequence.
// Gives the release the tree serves now, if any.
std::expected<std::optional<releases::Manifest>, Error> CheckSequence(const PublishRequest& request,
                                                                      const SigningKey& key) {
  const fs::path served = EnvelopePath(request.tree, request.platform);
  auto answer = ReadFile(served, releases::kMaxEnvelopeSize);
  if (!answer) {
    if (answer.error().not_found()) return std::nullopt;
    return Fail(answer.error());
  }
  auto manifest = releases::Verify(*answer, key.Keys());
  if (!manifest) {
    return Fail(platform::PathText(served) + ": the served release does not verify with this key (" +
                manifest.error().message() + ")");
  }
  if (request.sequence <= manifest->Sequence) {
    return Fail("sequence " + std::to_string(request.sequence) + " is not above the served sequence " +
                std::to_string(manifest->Sequence));
  }
  return *manifest;
}

// Copies `from` into `to` and returns the SHA-256 and length of the bytes written.
struct Copied {
  std::string sha256;
  std::int64_t size = 0;
};
std::expected<Copied, Error> CopyHashing(const fs::path& from, AtomicFile& to) {
  auto source = platform::File::OpenRead(from);
  if (!source) return Fail(source.error());
  const auto info = platform::Stat(from, platform::FollowLinks::kYes);
  Progress progress("copying " + platform::PathText(from));
  releases::Sha256 hash;
  Copied copied;
  std::array<std::byte, kCopyChunk> buffer;
  for (;;) {
    auto n = source->Read(buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    const std::span<const std::byte> chunk(buffer.data(), *n);
    if (auto written = to.Write(chunk); !written) return Fail(written.error());
    hash.Update(chunk);
    copied.size += static_cast<std::int64_t>(*n);
    progress.Update(copied.size, info ? info->size : 0);
    if (copied.size > releases::kMaxArchiveSize) {
      return Fail(platform::PathText(from) + ": release size outside supported limits (more than " +
                  std::to_string(releases::kMaxArchiveSize) + " bytes)");
    }
  }
  copied.sha256 = hash.HexDigest();
  return copied;
}

}  // namespace

std::expected<Published, Error> Publish(const PublishRequest& request, const SigningKey& key) {
  if (auto valid = CheckRequest(request); !valid) return Fail(valid.error());
  if (request.trusted) {
    if (auto trusted = CheckTrusted(key, *request.trusted); !trusted) return Fail(trusted.error());
  }
  if (auto origin = CheckOrigin(request); !origin) return Fail(origin.error());
  auto served = CheckSequence(request, key);
  if (!served) return Fail(served.error());

  // Where the new files go: the tree, or the staging directory to upload from.
  const fs::path& out = request.stage ? *request.stage : request.tree;
  const fs::path archives = out / "releases" / request.platform;
  if (auto made = platform::MakeDirectories(archives, kTreeDirectoryMode); !made) return Fail(made.error());
  auto copy = AtomicFile::Create(archives, TemporaryPrefix("release.zip"), kTreeFileMode);
  if (!copy) return Fail(copy.error());
  auto copied = CopyHashing(request.archive, *copy);
  if (!copied) return Fail(copied.error());
  if (auto finished = copy->Finish(); !finished) return Fail(finished.error());

  const std::string name = ArchiveName(request.platform, request.sequence, copied->sha256);
  releases::Manifest manifest{
      .Schema = 1,
      .Channel = "beta",
      .Sequence = request.sequence,
      .Build = request.build,
      .Platform = request.platform,
      .MinUpdater = 1,
      .URL = ArchiveUrl(request.base_url, name),
      .Size = copied->size,
      .UnpackedSize = releases::kMaxUnpackedSize,
      .SHA256 = copied->sha256,
      .Entrypoint = EntrypointOf(request.platform),
  };
  // The copy, not the source, is what will be served: unpack that.
  auto unpacked = TryUnpack(copy->path(), releases::kMaxUnpackedSize, manifest);
  if (!unpacked) return Fail(request.archive.string() + ": " + unpacked.error().message());
  // unpacked_size is an upper bound and must be at least 1, also for empty files only.
  manifest.UnpackedSize = std::max<std::int64_t>(*unpacked, 1);
  if (auto valid = manifest.Validate(); !valid) return Fail(valid.error());

  auto envelope = key.SignManifest(manifest);
  if (!envelope) return Fail(envelope.error());
  // What the updater will do first with it.
  if (auto verified = releases::Verify(*envelope, key.Keys()); !verified) return Fail(verified.error());
  // The chunk list and the entry pages are written as the index is made, beside the archive.
  auto chunk_list = AtomicFile::Create(archives, TemporaryPrefix("release.zip.chunks"), kTreeFileMode);
  if (!chunk_list) return Fail(chunk_list.error());
  auto entry_pages = AtomicFile::Create(archives, TemporaryPrefix("release.zip.entries"), kTreeFileMode);
  if (!entry_pages) return Fail(entry_pages.error());
  std::uint64_t chunk_bytes = 0;
  auto index = MakeEntryIndex(
      copy->path(), manifest,
      [&](std::string_view page) {
        chunk_bytes += page.size();
        return chunk_list->Write(std::as_bytes(std::span(page)));
      },
      [&](std::string_view page) { return entry_pages->Write(std::as_bytes(std::span(page))); });
  if (!index) return Fail(request.archive.string() + ": " + index.error().message());
  // Players of the release served now update by a patch from it, when its archive is still in the tree.
  auto patch = AtomicFile::Create(archives, TemporaryPrefix("release.zip.patch"), kTreeFileMode);
  if (!patch) return Fail(patch.error());
  bool patched = false;
  if (*served && request.patch) {
    const fs::path previous =
        request.tree / platform::PathFromText(ArchiveName(request.platform, (*served)->Sequence, (*served)->SHA256));
    if (platform::Exists(previous)) {
      auto made = MakePatchFile(previous, copy->path(), request.platform,
                                [&](std::span<const std::byte> bytes) { return patch->Write(bytes); });
      if (!made) return Fail("patch from the served release: " + made.error().message());
      index->PatchBase = made->base;
      index->PatchResult = made->result;
      index->PatchSize = made->size;
      index->PatchSHA256 = made->sha256;
      patched = true;
    }
  }
  auto signed_index = SignEntryIndex(*index, key);
  if (!signed_index) return Fail(signed_index.error());

  Published published{
      .manifest = std::move(manifest),
      .envelope = EnvelopePath(out, request.platform),
      .archive = out / platform::PathFromText(name),
  };
  if (auto moved = copy->Commit(published.archive); !moved) return Fail(moved.error());
  // Beside its archive before the manifest names them, the chunk list and the entry pages before the index that
  // names their pages.
  if (*signed_index) {
    if (chunk_bytes > 0) {
      published.chunk_list = ChunkListPath(published.archive);
      if (auto moved = chunk_list->Commit(*published.chunk_list); !moved) return Fail(moved.error());
    }
    published.entry_pages = EntryPagesPath(published.archive);
    if (auto moved = entry_pages->Commit(*published.entry_pages); !moved) return Fail(moved.error());
    if (patched) {
      published.patch = PatchFilePath(published.archive);
      if (auto moved = patch->Commit(*published.patch); !moved) return Fail(moved.error());
    }
    published.index = EntryIndexPath(published.archive);
    if (auto written =
            WriteAtomically(*published.index, **signed_index, TemporaryPrefix(*published.index), kTreeFileMode);
        !written) {
      return Fail(written.error());
    }
  }
  if (auto made = platform::MakeDirectories(published.envelope.parent_path(), kTreeDirectoryMode); !made) {
    return Fail(made.error());
  }
  if (auto written = WriteAtomically(published.envelope, *envelope, TemporaryPrefix(published.envelope), kTreeFileMode);
      !written) {
    return Fail(written.error());
  }
  return published;
}

}  // namespace updater::tool
