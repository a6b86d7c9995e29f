// Prepare: settle an interrupted launch, ask the release service for the
// newest signed manifest, decide whether there is anything to install, then
// download, check and unpack it beside the running release and record it as
// the new active release, pending its first launch.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/scope_guard.h"
#include "internal/platform/file.h"
#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/releases/envelope.h"
#include "internal/releases/messages.h"
#include "internal/releases/sha256.h"
#include "internal/service/client.h"
#include "internal/service/part.h"
#include "internal/service/progress.h"
#include "internal/store/layout.h"
#include "internal/store/lock.h"
#include "internal/store/record_file.h"
#include "internal/store/records.h"
#include "internal/updater/extract.h"
#include "internal/updater/fetch_changed.h"
#include "internal/updater/updater.h"

namespace updater {
namespace {

constexpr std::uint64_t kFreeSpaceReserve = 16 * 1024 * 1024;

void Report(const ProgressFunc& progress, std::string_view state, std::int64_t done, std::int64_t total) {
  if (progress) progress(state, done, total);
}

// The one progress story of a run, as a game draws it: every report of the
// run passes here, and within one state the count never goes back. A
// download that starts over (a range the host refused, changed entries
// given up for the whole archive) shows the most it had reached until it
// passes that again.
class Story {
 public:
  explicit Story(const ProgressFunc& progress) : progress_(progress) {}

  void operator()(std::string_view state, std::int64_t done, std::int64_t total) {
    if (state == state_) {
      done = std::max(done, done_);
    } else {
      state_ = state;
    }
    done_ = done;
    Report(progress_, state, done, total);
  }

 private:
  const ProgressFunc& progress_;
  std::string state_;
  std::int64_t done_ = 0;
};

Result ReadyResult(const std::filesystem::path& directory, const releases::Manifest& manifest) {
  Result result;
  result.State = "ready";
  result.Directory = platform::PathText(directory);
  result.Sequence = manifest.Sequence;
  result.Build = manifest.Build;
  result.Entrypoint = manifest.Entrypoint;
  return result;
}

// A release that reached the player may still be recorded as failed: a
// commit that failed after the game's receipt rolls back far enough to write
// the failed record but not the active one. Left in place, that record would
// refuse the release the player runs for good. Any other record stays.
Status ForgetFailure(const Updater& updater, const releases::Manifest& manifest) {
  const auto path = updater.Root / kFailedFile;
  seenRecord failed;
  if (!readJSON(path, failed) || failed.Sequence != manifest.Sequence || failed.Hash != manifest.SHA256) return {};
  return platform::Remove(path);
}

// Removes the entries of `directory` whose names start with `prefix`.
void RemoveEntries(const Updater& updater, const std::filesystem::path& directory, std::string_view prefix) {
  for (const auto& entry : platform::ListDirectory(directory).entries) {
    if (!entry.name.starts_with(prefix)) continue;
    if (auto removed = platform::RemoveAll(directory / platform::PathFromText(entry.name)); !removed) {
      updater.Dropped("removing a leftover", removed.error());
    }
  }
}

// What runs that died left behind: staging directories, launch directories
// and temporary record files. Only an updater holding the update lock uses
// them, so while the caller holds it none is in use; without this they would
// pile up with every crash.
void RemoveLeftovers(const Updater& updater) {
  const auto& root = updater.Root;
  RemoveEntries(updater, root / kVersionsDirectory, kStagingPrefix);
  RemoveEntries(updater, root / kRunsDirectory, kLaunchPrefix);
  RemoveEntries(updater, root, kRecordTempPrefix);
  ArchivePart::RemoveLeftovers(root);
}

// The manifest request, under its own 15-second limit.
std::expected<std::string, Error> FetchManifest(const Updater& updater, const Context& ctx) {
  const std::string url = updater.Gateway + std::string(kManifestPath) + updater.Platform;
  auto [manifest_ctx, cancel] = Context::WithTimeout(ctx, kManifestTimeout);
  auto answer = updater.Service().fetch(manifest_ctx, url, kManifestLimit);
  cancel();
  return answer;
}

// The service must never go back, nor serve two envelopes under one sequence.
Status CheckSeen(const Updater& updater, const releases::Manifest& manifest, const std::string& hash) {
  const auto path = updater.Root / kSeenFile;
  seenRecord seen;
  if (auto read = readJSON(path, seen); !read) {
    if (!read.error().not_found()) return read;
    seen = seenRecord{};
  }
  if (seen.Sequence > manifest.Sequence || (seen.Sequence == manifest.Sequence && seen.Hash != hash)) {
    return Fail(releases::kStaleRelease);
  }
  return atomicJSON(path, seenRecord{.Sequence = manifest.Sequence, .Hash = hash});
}

bool FailedBefore(const Updater& updater, const releases::Manifest& manifest) {
  seenRecord failed;
  return readJSON(updater.Root / kFailedFile, failed) && failed.Sequence == manifest.Sequence;
}

Status WriteManifestFile(const std::filesystem::path& path, std::string_view envelope, platform::BatchSync& sync) {
  auto file = platform::File::CreateTruncate(path, kPrivateFileMode);
  if (!file) return Fail(file.error());
  if (auto mode = file->SetMode(kPrivateFileMode); !mode) return mode;
  if (auto written = file->Write(std::as_bytes(std::span(envelope))); !written) return written;
  return sync.Written(std::move(*file));
}

// The whole archive: downloaded (on from `part`), checked and unpacked into `payload`.
Status DownloadAndUnpack(const Updater& updater, const Context& ctx, ArchivePart& part,
                         const std::filesystem::path& staging, const std::filesystem::path& payload,
                         const releases::Manifest& manifest, const ProgressFunc& progress, platform::BatchSync& sync) {
  const auto archive = staging / "release.zip";
  if (auto downloaded = updater.Service().download(ctx, part, archive, progress, manifest); !downloaded)
    return downloaded;
  // Unpacking checks every file against its size and CRC-32.
  Report(progress, "verifying", 0, manifest.UnpackedSize);
  if (auto made = platform::MakeDirectory(payload, kPrivateDirectoryMode); !made) return made;
  ProgressThrottle report(progress, "verifying", manifest.UnpackedSize);
  if (auto unpacked = extract(archive, payload, manifest.UnpackedSize, manifest.Platform, &sync,
                              [&](std::int64_t done) { report(done); });
      !unpacked) {
    return unpacked;
  }
  Report(progress, "verifying", manifest.UnpackedSize, manifest.UnpackedSize);
  return {};
}

std::expected<Result, Error> DownloadAndInstall(const Updater& updater, const Context& ctx,
                                                const ProgressFunc& progress, const releases::Manifest& manifest,
                                                const std::string& answer) {
  // What an earlier run received of this archive needs no more room; parts
  // of other archives go. It counts as downloaded once hashed again.
  ArchivePart part = ArchivePart::Find(updater.Root, manifest);
  Report(progress, "downloading", 0, manifest.Size);
  auto available = platform::AvailableBytes(updater.Root);
  if (!available) return Fail(available.error());
  const std::uint64_t needed = static_cast<std::uint64_t>(manifest.Size - part.length()) +
                               static_cast<std::uint64_t>(manifest.UnpackedSize) + kFreeSpaceReserve;
  if (*available < needed) return Fail("not enough free space; current game was kept");

  const auto versions = updater.Root / kVersionsDirectory;
  if (auto made = platform::MakeDirectories(versions, kPrivateDirectoryMode); !made) return Fail(made.error());
  auto staging = platform::MakeUniqueDirectory(versions, kStagingPrefix, kPrivateDirectoryMode);
  if (!staging) return Fail(staging.error());
  ScopeGuard remove_staging([&] {
    if (auto removed = platform::RemoveAll(*staging); !removed)
      updater.Dropped("removing the staging directory", removed.error());
  });

  const auto payload = *staging / "payload";
  // The unpacked files, their move into place and the manifest copy must be
  // on disk before active.json names them, or a power loss could leave the
  // recorded release with empty or partial files.
  platform::BatchSync sync(versions);
  // A kept part of this archive is resumed rather than fetched otherwise.
  std::expected<bool, Error> changed = false;
  auto phase = std::chrono::steady_clock::now();
  if (part.length() == 0) {
    changed = FetchChanged(updater, ctx, *staging, payload, manifest, progress);
    if (changed) {
      updater.Note(*changed ? "fetch-changed: built the release from changed files in " + Elapsed(phase)
                            : "fetch-changed: fell back to the full download after " + Elapsed(phase));
    }
  } else {
    updater.Note("download resumes from " + std::to_string(part.length()) + " kept bytes");
  }
  if (!changed) return Fail(changed.error());
  if (!*changed) {
    phase = std::chrono::steady_clock::now();
    if (auto unpacked = DownloadAndUnpack(updater, ctx, part, *staging, payload, manifest, progress, sync); !unpacked) {
      updater.Note("full download failed after " + Elapsed(phase) + ": " + unpacked.error().message());
      return Fail(unpacked.error());
    }
    updater.Note("full download of " + std::to_string(manifest.Size) + " bytes and unpacking in " + Elapsed(phase));
  }
  if (auto valid = validateEntrypoint(payload, manifest); !valid) return Fail(valid.error());
  // The last point where a cancellation stops the run: installing always completes.
  if (auto err = ctx.Err()) return Fail(*err);

  Report(progress, "installing", manifest.Size, manifest.Size);
  phase = std::chrono::steady_clock::now();
  const auto target = updater.Store().directory(manifest);
  const auto active_path = updater.Root / kActiveFile;
  record active;
  if (auto read = readJSON(active_path, active); !read) {
    if (!read.error().not_found()) return Fail(read.error());
    active = record{};
  }
  if (auto installed = releases::Verify(active.Signed.data, updater.Keys);
      installed && updater.Store().directory(*installed) == target) {
    return ReadyResult(target, *installed);
  }
  if (auto removed = platform::RemoveAll(target); !removed) return Fail(removed.error());
  if (auto moved = platform::Rename(payload, target); !moved) return Fail(moved.error());
  if (auto written = WriteManifestFile(target / kReleaseManifestFile, answer, sync); !written) {
    return Fail(written.error());
  }
  if (auto synced = sync.Finish(); !synced) return Fail(synced.error());
  record installed{.Signed = {answer}, .Previous = active.Signed, .Pending = true, .Attempted = false};
  if (auto written = atomicJSON(active_path, installed); !written) return Fail(written.error());
  updater.Note("installed release " + std::to_string(manifest.Sequence) + " in " + Elapsed(phase));
  return ReadyResult(target, manifest);
}

}  // namespace

// A launch whose updater died after marking the attempt: the caller now runs
// either the attempted release (it reached the player, so it counts as
// committed) or the old one (roll back). Records that cannot be read or do not
// verify are left alone.
Status Updater::SettleInterruptedLaunch(std::uint64_t current) const {
  const auto path = Root / kActiveFile;
  record active;
  if (!readJSON(path, active) || !active.Pending || !active.Attempted) return {};
  auto manifest = releases::Verify(active.Signed.data, Keys);
  if (!manifest) return {};
  if (manifest->Sequence != current) return Store().restore(active, *manifest);
  // Before the commit: once committed, nothing would come back to this record.
  if (auto forgotten = ForgetFailure(*this, *manifest); !forgotten) return forgotten;
  active.Pending = false;
  active.Attempted = false;
  return atomicJSON(path, active);
}

std::expected<Result, Error> Updater::Prepare(const Context& ctx, std::uint64_t current,
                                              const ProgressFunc& caller) const {
  if (auto made = platform::MakeDirectories(Root, kPrivateDirectoryMode); !made) return Fail(made.error());
  auto lock = acquire(Root / kLockFile);
  if (!lock) return Fail(lock.error());

  if (auto settled = SettleInterruptedLaunch(current); !settled) return Fail(settled.error());
  RemoveLeftovers(*this);
  if (auto active = Active(); active && active->Sequence > current) {
    Note("the installed release " + std::to_string(active->Sequence) + " is newer than the running game");
    return *active;
  }

  Story story(caller);
  const ProgressFunc progress = [&](std::string_view state, std::int64_t done, std::int64_t total) {
    story(state, done, total);
  };
  Report(progress, "checking", 0, 0);
  const auto asked = std::chrono::steady_clock::now();
  auto answer = FetchManifest(*this, ctx);
  if (!answer) {
    Note("manifest request failed after " + Elapsed(asked) + ": " + answer.error().message());
    return Fail(answer.error());
  }
  Note("manifest: " + std::to_string(answer->size()) + " bytes in " + Elapsed(asked));
  auto manifest = releases::Verify(*answer, Keys);
  if (!manifest) return Fail(manifest.error());
  Note("release seen: sequence " + std::to_string(manifest->Sequence) + " build " + manifest->Build + " size " +
       std::to_string(manifest->Size) + " (running " + std::to_string(current) + ")");
  if (manifest->Platform != Platform) return Fail(releases::kOtherPlatform);
  if (auto seen = CheckSeen(*this, *manifest, releases::Sha256Hex(*answer)); !seen) {
    return Fail(seen.error());
  }
  if (FailedBefore(*this, *manifest)) {
    return Fail("this release did not launch successfully; retry or use the installed game");
  }
  if (manifest->Sequence == current) return Result{.State = "current", .Sequence = current};
  if (manifest->Sequence < current) return Fail("release service is older than this installation");

  // The staging directory goes before the lock file closes: its scope ends first.
  return DownloadAndInstall(*this, ctx, progress, *manifest, *answer);
}

}  // namespace updater
