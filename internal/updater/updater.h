#ifndef UPDATER_INTERNAL_UPDATER_UPDATER_H_
#define UPDATER_INTERNAL_UPDATER_UPDATER_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/releases/keys.h"
#include "internal/releases/manifest.h"
#include "internal/releases/url.h"
#include "internal/service/progress.h"
#include "internal/store/records.h"

namespace updater {

class ArchivePart;  // part.h
class HttpClient;   // client.h
struct record;      // active.json (records.h)

// Settings of the HTTP client for the release service; absent means the default.
struct Client {
  std::filesystem::path ca_bundle;  // trust these CAs instead of the system's (empty: system store)
  // Covers the whole request: connection, every redirect and the body.
  std::chrono::milliseconds timeout = std::chrono::minutes(30);
};

// Launch messages the front end and the game library tell apart.
inline constexpr const char* kGameNotStartedMessage = "could not start updated game; previous installation restored";
inline constexpr const char* kGameEndedMessage =
    "updated game ended before it reached its menu; previous installation restored";
inline constexpr const char* kNothingInstalledMessage = "no game is installed";

// How a launch or a start ended: its error, if any, what became of the
// release, and whether the player is left without a running game.
struct LaunchOutcome {
  enum class End {
    kRefused,     // nothing changed (also a plain start that failed)
    kCommitted,   // the new release reported in and is committed
    kRolledBack,  // the previous release is active again (or none is)
    kStarted,     // the active release was started without a hand-over
  };
  Status status{};
  End end = End::kRefused;
  // The release launched or started (state left empty); for a refusal as
  // far as it was known.
  Result release{};
  // The new game ended, or never started, without reaching its menu: the
  // restored release should be started so that the player keeps playing.
  bool game_ended = false;
};

// The one object per process. Built once by the front end and never changed;
// it holds no state beyond these fields, every operation reads the record files anew.
// Where each operation lives: Prepare prepare.cc, Launch launch.cc, Active and
// directory active.cc, restore rollback.cc, RegisterProcess run_marker.cc,
// cleanup cleanup.cc, allowed/client/fetch service.cc, download download.cc,
// fetchChanged fetch_changed.cc;
// extract and validateEntrypoint (extract.h) share the archive's path rules.
struct Updater {
  std::filesystem::path Root;
  std::string Gateway;
  std::string Platform;
  releases::Keys Keys;
  std::optional<updater::Client> Client;

  // The installed release: prepare it, launch it.
  [[nodiscard]] std::expected<Result, Error> Prepare(const Context& ctx, std::uint64_t current,
                                                     const ProgressFunc& progress) const;
  [[nodiscard]] LaunchOutcome Launch(const Context& ctx, std::uint64_t sequence, std::int64_t parent) const;
  // The stable start (launch.cc): under the update lock, settles an
  // interrupted launch as prepare does for a game that does not run, then
  // hands over to the active release if it was installed and never
  // launched, else starts it plainly. No network.
  [[nodiscard]] LaunchOutcome Start(const Context& ctx, std::int64_t parent) const;
  // Starts the active release's entry point with no launch arguments, in its
  // version directory; takes no lock and changes nothing.
  [[nodiscard]] LaunchOutcome StartActive() const;
  // An attempt that an updater left unfinished (pending and attempted):
  // committed when `current` is its sequence (the player runs it), else
  // rolled back (prepare.cc).
  [[nodiscard]] Status settleInterruptedLaunch(std::uint64_t current) const;

  // The active release as a Result with state "ready", or why there is none.
  [[nodiscard]] std::expected<Result, Error> Active() const;
  // The version directory of a verified manifest: Root/versions/<sequence>-<first 16 of sha256>.
  std::filesystem::path directory(const releases::Manifest& manifest) const;

  // Rollback, run markers and version cleanup.
  [[nodiscard]] Status restore(const record& active, const releases::Manifest& failed) const;
  [[nodiscard]] Status RegisterProcess(std::uint64_t current, std::int64_t parent) const;
  void cleanup(const record& committed) const;

  // The release service: origin policy, bounded manifest request, archive download.
  bool allowed(const releases::Url& url) const;
  // A fresh client for one request: `Client` or the default, with the redirect policy.
  HttpClient client() const;
  [[nodiscard]] std::expected<std::string, Error> fetch(const Context& ctx, std::string_view url,
                                                        std::int64_t limit) const;
  // Brings the archive to `path`, going on from what `part` keeps; a download
  // that ends early leaves what it received in `part` for the next run.
  [[nodiscard]] Status download(const Context& ctx, ArchivePart& part, const std::filesystem::path& path,
                                const ProgressFunc& progress, const releases::Manifest& manifest) const;
  // Makes `payload` (a new directory in `staging`) the release of `manifest`
  // from the active release's files that are unchanged and ranges of the
  // archive for the rest, as its signed entry index describes them: the same
  // files and modes as unpacking the whole archive. True when done; false,
  // with `payload` gone, when the full download must do it (no active
  // release, no index or one that does not verify or match, a server that
  // ignores ranges, more than half of the archive to fetch, any failure);
  // an error only when `ctx` ended. The files are on stable storage when it
  // answers true.
  [[nodiscard]] std::expected<bool, Error> fetchChanged(const Context& ctx, const std::filesystem::path& staging,
                                                        const std::filesystem::path& payload,
                                                        const releases::Manifest& manifest,
                                                        const ProgressFunc& progress) const;
};

// The installation root: the per-user configuration directory joined with
// "QuellStorm", "installations" and "beta". Creates nothing.
[[nodiscard]] std::expected<std::filesystem::path, Error> DefaultRoot();

}  // namespace updater

#endif  // UPDATER_INTERNAL_UPDATER_UPDATER_H_
