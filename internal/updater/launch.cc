// Launch: hand over from the updater to the newly installed game. The release
// is committed only once the game reports, through a receipt carrying a
// one-time token, that it reached its menu; any failure after the attempt is
// marked puts the previous release back and remembers this one as failed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/scope_guard.h"
#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"
#include "internal/releases/encoding.h"
#include "internal/releases/envelope.h"
#include "internal/updater/extract.h"
#include "internal/updater/layout.h"
#include "internal/updater/lock.h"
#include "internal/updater/record_file.h"
#include "internal/updater/records.h"
#include "internal/updater/run_marker.h"
#include "internal/updater/updater.h"

namespace updater {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kOldGameTimeout = std::chrono::seconds(30);
constexpr auto kReceiptTimeout = std::chrono::seconds(90);
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr std::size_t kTokenBytes = 24;

std::string NewToken() {
  std::string bytes(kTokenBytes, '\0');
  platform::RandomBytes(std::as_writable_bytes(std::span(bytes)));
  return releases::EncodeHex(bytes);
}

class Launcher {
 public:
  Launcher(const Updater& updater, const Context& ctx) : updater_(updater), ctx_(ctx) {}

  // What it sets up is undone on its way out in the reverse order: the launch
  // directory goes before the rollback.
  Status Run(std::uint64_t sequence, std::int64_t parent) {
    const auto active_path = updater_.Root / kActiveFile;
    record active;
    if (auto read = readJSON(active_path, active); !read) return read;
    auto verified = releases::Verify(active.Signed.data, updater_.Keys);
    if (!verified || verified->Sequence != sequence || verified->Platform != updater_.Platform) {
      return Fail("launch does not match the active signed release");
    }
    const releases::Manifest manifest = *verified;
    const auto version = updater_.directory(manifest);
    if (auto valid = validateEntrypoint(version, manifest); !valid) return valid;

    // Once the attempt is marked, every failure puts the previous release back.
    ScopeGuard rollback([&] { (void)updater_.restore(active, manifest); }, Armed::kNo);
    active.Attempted = true;
    if (auto marked = atomicJSON(active_path, active); !marked) return marked;
    rollback.arm();

    if (auto waited = WaitForOldGame(parent); !waited) return waited;

    const std::string token = NewToken();
    if (auto made = platform::MakeDirectories(updater_.Root / kRunsDirectory, kPrivateDirectoryMode); !made) {
      return made;
    }
    auto launch_directory =
        platform::MakeUniqueDirectory(updater_.Root / kRunsDirectory, kLaunchPrefix, kPrivateDirectoryMode);
    if (!launch_directory) return Fail(launch_directory.error());
    ScopeGuard remove_launch_directory([&] { (void)platform::RemoveAll(*launch_directory); });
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
    if (!platform::StartDetached(argv, version)) {
      return Fail("could not start updated game; previous installation restored");
    }

    auto receipt = WaitForReceipt(receipt_path, token);
    if (!receipt) return Fail(receipt.error());

    if (receipt->PID > 0) (void)writeRunMarker(version, receipt->PID);
    active.Pending = false;
    active.Attempted = false;
    if (auto committed = atomicJSON(active_path, active); !committed) return committed;
    rollback.disarm();
    updater_.cleanup(active);
    return {};
  }

 private:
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

  std::expected<LaunchReceipt, Error> WaitForReceipt(const std::filesystem::path& path, const std::string& token) {
    const auto deadline = Clock::now() + kReceiptTimeout;
    for (;;) {
      if (Clock::now() >= deadline) {
        return Fail("updated game did not reach its menu; previous installation restored");
      }
      // A receipt read while the game is still writing it fails to decode; the
      // next round reads it again.
      LaunchReceipt receipt;
      if (readJSON(path, receipt) && receipt.Token == token && receipt.Ready) return receipt;
      if (auto err = ctx_.Wait(kPollInterval)) return Fail(*err);
    }
  }

  const Updater& updater_;
  const Context& ctx_;
};

}  // namespace

Status Updater::Launch(const Context& ctx, std::uint64_t sequence, std::int64_t parent) const {
  auto lock = acquire(Root / kLockFile);
  if (!lock) return Fail(lock.error());
  Status result = Launcher(*this, ctx).Run(sequence, parent);
  (void)lock->Close();
  return result;
}

}  // namespace updater
