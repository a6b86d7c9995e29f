// Launch: hand over from the updater to the newly installed game. The release
// is committed only once the game reports, through a receipt carrying a
// one-time token, that it reached its menu; any failure after the attempt is
// marked puts the previous release back and remembers this one as failed. A
// game that ends without reporting is known as soon as no process of its
// version directory runs, not only when the time is up.
//
// Start: the stable start a shortcut names, the same hand-over for a release
// that was installed and never launched, else a plain start.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/scope_guard.h"
#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/programs.h"
#include "internal/platform/system.h"
#include "internal/releases/encoding.h"
#include "internal/releases/envelope.h"
#include "internal/store/layout.h"
#include "internal/store/lock.h"
#include "internal/store/record_file.h"
#include "internal/store/records.h"
#include "internal/store/run_marker.h"
#include "internal/updater/extract.h"
#include "internal/updater/updater.h"

namespace updater {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kOldGameTimeout = std::chrono::seconds(30);
constexpr auto kReceiptTimeout = std::chrono::seconds(90);
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr std::size_t kTokenBytes = 24;

Result ReleaseResult(const std::filesystem::path& version, const releases::Manifest& manifest) {
  return Result{.Directory = platform::PathText(version),
                .Sequence = manifest.Sequence,
                .Build = manifest.Build,
                .Entrypoint = manifest.Entrypoint};
}

std::string NewToken() {
  std::string bytes(kTokenBytes, '\0');
  platform::RandomBytes(std::as_writable_bytes(std::span(bytes)));
  return releases::EncodeHex(bytes);
}

class Launcher {
 public:
  Launcher(const Updater& updater, const Context& ctx) : updater_(updater), ctx_(ctx) {}

  // One hand-over to the active release, which must be `sequence`; the
  // caller holds the update lock.
  LaunchOutcome Run(std::uint64_t sequence, std::int64_t parent) {
    LaunchOutcome outcome;
    outcome.status = Attempt(sequence, parent, outcome.release);
    outcome.end = committed_     ? LaunchOutcome::End::kCommitted
                  : rolled_back_ ? LaunchOutcome::End::kRolledBack
                                 : LaunchOutcome::End::kRefused;
    outcome.game_ended = game_ended_;
    return outcome;
  }

 private:
  // What it sets up is undone on its way out in the reverse order: the launch
  // directory goes before the rollback.
  Status Attempt(std::uint64_t sequence, std::int64_t parent, Result& release) {
    const auto active_path = updater_.Root / kActiveFile;
    record active;
    if (auto read = readJSON(active_path, active); !read) return read;
    auto verified = releases::Verify(active.Signed.data, updater_.Keys);
    if (!verified || verified->Sequence != sequence || verified->Platform != updater_.Platform) {
      return Fail("launch does not match the active signed release");
    }
    const releases::Manifest manifest = *verified;
    const auto version = updater_.Store().directory(manifest);
    release = ReleaseResult(version, manifest);
    if (auto valid = validateEntrypoint(version, manifest); !valid) return valid;

    // Once the attempt is marked, every failure puts the previous release back.
    ScopeGuard rollback(
        [&] {
          rolled_back_ = true;
          if (auto restored = updater_.Store().restore(active, manifest); !restored) {
            updater_.Dropped("restoring the previous release", restored.error());
          } else {
            updater_.Note("rolled back release " + std::to_string(manifest.Sequence));
          }
        },
        Armed::kNo);
    active.Attempted = true;
    if (auto marked = atomicJSON(active_path, active); !marked) return marked;
    rollback.arm();

    const auto waiting = Clock::now();
    if (auto waited = WaitForOldGame(parent); !waited) return waited;
    if (parent > 0) updater_.Note("the old game ended after " + Elapsed(waiting));

    const std::string token = NewToken();
    if (auto made = platform::MakeDirectories(updater_.Root / kRunsDirectory, kPrivateDirectoryMode); !made) {
      return made;
    }
    auto launch_directory =
        platform::MakeUniqueDirectory(updater_.Root / kRunsDirectory, kLaunchPrefix, kPrivateDirectoryMode);
    if (!launch_directory) return Fail(launch_directory.error());
    ScopeGuard remove_launch_directory([&] {
      if (auto removed = platform::RemoveAll(*launch_directory); !removed) {
        updater_.Dropped("removing the launch directory", removed.error());
      }
    });
    const auto receipt_path = *launch_directory / kReceiptFile;
    if (auto written = atomicJSON(receipt_path, InitialReceipt{.Ready = false, .Token = token}); !written) {
      return written;
    }

    const std::vector<std::string> argv = {
        platform::PathText(version / platform::PathFromText(manifest.Entrypoint)),
        "--",
        "--managed-release=" + std::to_string(manifest.Sequence),
        "--update-receipt=" + platform::PathText(receipt_path),
        "--update-token=" + token,
    };
    // The last moment a cancel request can keep the game from starting; once
    // started, it runs on whatever the launch decides.
    if (auto err = ctx_.Err()) return Fail(*err);
    // StartDetached keeps no handle on the game: it runs on after we end.
    auto game = platform::StartDetached(argv, version);
    if (!game) {
      updater_.Note("the game did not start: " + game.error().message());
      game_ended_ = true;
      return Fail(kGameNotStartedMessage);
    }
    updater_.Note("started release " + std::to_string(manifest.Sequence) + " as process " + std::to_string(*game));

    const auto started = Clock::now();
    auto receipt = WaitForReceipt(receipt_path, token, *game, version);
    if (!receipt) {
      updater_.Note("no receipt after " + Elapsed(started));
      return Fail(receipt.error());
    }
    updater_.Note("receipt after " + Elapsed(started));

    if (receipt->PID > 0) {
      if (auto marked = WriteRunMarker(version, receipt->PID); !marked) {
        updater_.Dropped("marking the game's process", marked.error());
      }
    }
    active.Pending = false;
    active.Attempted = false;
    if (auto committed = atomicJSON(active_path, active); !committed) return committed;
    rollback.disarm();
    committed_ = true;
    updater_.Store().cleanup(active);
    return {};
  }

  // The old game must have quit before the new one starts: both would use the
  // same save files and the same window.
  Status WaitForOldGame(std::int64_t parent) {
    const auto deadline = Clock::now() + kOldGameTimeout;
    while (parent > 0 && processExists(parent)) {
      if (Clock::now() > deadline) return Fail("close the running game before restarting");
      if (auto err = ctx_.Wait(kPollInterval)) return Fail(*err);
    }
    return {};
  }

  // The started process, or any process whose program lies in the version
  // directory: a game that restarts itself through a small launcher runs on
  // in the process the launcher started. The process ID alone also covers
  // an entry point that the OS runs through an interpreter.
  static bool GameRuns(std::int64_t game, const std::filesystem::path& version) {
    return processExists(game) || platform::ProcessRunsFrom(version);
  }

  // Until the receipt is accepted, the time runs out, or the game has ended
  // without one: then waiting on would only keep the player without a game.
  std::expected<LaunchReceipt, Error> WaitForReceipt(const std::filesystem::path& path, const std::string& token,
                                                     std::int64_t game, const std::filesystem::path& version) {
    const auto deadline = Clock::now() + kReceiptTimeout;
    for (;;) {
      if (Clock::now() >= deadline) {
        return Fail("updated game did not reach its menu; previous installation restored");
      }
      // Looked at before the read: a game that wrote its receipt and then
      // ended has its receipt read below.
      const bool runs = GameRuns(game, version);
      // A receipt read while the game is still writing it fails to decode; the
      // next round reads it again.
      LaunchReceipt receipt;
      if (readJSON(path, receipt) && receipt.Token == token && receipt.Ready) return receipt;
      if (!runs) {
        game_ended_ = true;
        return Fail(kGameEndedMessage);
      }
      if (auto err = ctx_.Wait(kPollInterval)) return Fail(*err);
    }
  }

  const Updater& updater_;
  const Context& ctx_;
  bool rolled_back_ = false;
  bool committed_ = false;
  bool game_ended_ = false;
};

// The record of what `Start` and a plain restart start: the active release.
std::expected<Result, Error> StartActiveRelease(const Updater& updater) {
  auto active = updater.Active();
  if (!active) {
    if (active.error().not_found()) return Fail(kNothingInstalledMessage);
    return Fail(active.error());
  }
  const auto directory = platform::PathFromText(active->Directory);
  const std::vector<std::string> argv = {platform::PathText(directory / platform::PathFromText(active->Entrypoint))};
  if (auto started = platform::StartDetached(argv, directory); !started) return Fail(started.error());
  active->State = "started";
  return *active;
}

// Start under the update lock.
LaunchOutcome StartLocked(const Updater& updater, const Context& ctx, std::int64_t parent) {
  // No game runs yet: an attempt that an updater left unfinished is undone.
  if (auto settled = updater.SettleInterruptedLaunch(0); !settled) return {.status = settled};
  record active;
  if (auto read = readJSON(updater.Root / kActiveFile, active); !read) {
    return {.status = read.error().not_found() ? Fail(kNothingInstalledMessage) : Fail(read.error())};
  }
  // Installed and never launched: the release is committed only by the handshake.
  if (active.Pending && !active.Attempted) {
    if (auto manifest = releases::Verify(active.Signed.data, updater.Keys)) {
      return Launcher(updater, ctx).Run(manifest->Sequence, parent);
    }
  }
  return updater.StartActive();
}

}  // namespace

LaunchOutcome Updater::Launch(const Context& ctx, std::uint64_t sequence, std::int64_t parent) const {
  auto lock = acquire(Root / kLockFile);
  if (!lock) return {.status = Fail(lock.error())};
  LaunchOutcome outcome = Launcher(*this, ctx).Run(sequence, parent);
  if (auto closed = lock->Close(); !closed) Dropped("releasing the update lock", closed.error());
  return outcome;
}

LaunchOutcome Updater::Start(const Context& ctx, std::int64_t parent) const {
  auto lock = acquire(Root / kLockFile);
  if (!lock) return {.status = Fail(lock.error())};
  LaunchOutcome outcome = StartLocked(*this, ctx, parent);
  if (auto closed = lock->Close(); !closed) Dropped("releasing the update lock", closed.error());
  return outcome;
}

LaunchOutcome Updater::StartActive() const {
  LaunchOutcome outcome;
  auto started = StartActiveRelease(*this);
  if (!started) {
    outcome.status = Fail(started.error());
    return outcome;
  }
  outcome.release = *started;
  outcome.end = LaunchOutcome::End::kStarted;
  return outcome;
}

}  // namespace updater
