#ifndef UPDATER_INTERNAL_UPDATER_UPDATER_H_
#define UPDATER_INTERNAL_UPDATER_UPDATER_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/releases/keys.h"
#include "internal/releases/manifest.h"
#include "internal/service/progress.h"
#include "internal/service/service.h"
#include "internal/store/installation.h"
#include "internal/store/records.h"
#include "internal/store/run_log.h"

namespace updater {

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
// The flows live in prepare.cc and launch.cc (with fetch_changed.cc and
// extract.cc); they reach the files under Root through Store() and the
// release service at Gateway through Service().
struct Updater {
  std::filesystem::path Root;
  std::string Gateway;
  std::string Platform;
  releases::Keys Keys;
  std::optional<updater::Client> Client;
  // The run's diagnostic log (run_log.h); none when absent.
  RunLog* Log = nullptr;

  // A line in the log, and an error that the run goes on without.
  void Note(std::string_view text) const {
    if (Log != nullptr) Log->Line(text);
  }
  void Dropped(std::string_view what, const Error& error) const {
    if (Log != nullptr) Log->Dropped(what, error);
  }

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
  [[nodiscard]] Status SettleInterruptedLaunch(std::uint64_t current) const;

  // The active release as a Result with state "ready", or why there is none.
  [[nodiscard]] std::expected<Result, Error> Active() const;
  // Protects the release the calling game runs from cleanup (run_marker.h).
  [[nodiscard]] Status RegisterProcess(std::uint64_t current, std::int64_t parent) const;

  // The installation under Root, trusting Keys for Platform.
  Installation Store() const { return Installation{.Root = Root, .Platform = Platform, .Keys = Keys}; }
  // The release service at Gateway, its requests noted in the log.
  ReleaseService Service() const;
};

// The installation root: the per-user configuration directory joined with
// "QuellStorm", "installations" and "beta". Creates nothing.
[[nodiscard]] std::expected<std::filesystem::path, Error> DefaultRoot();

}  // namespace updater

#endif  // UPDATER_INTERNAL_UPDATER_UPDATER_H_
