// The game library's errors, and how it starts the updater. Every OS call
// goes through the platform layer (internal/platform).
#ifndef UPDATER_GAME_PROCESS_H_
#define UPDATER_GAME_PROCESS_H_

#include <expected>
#include <string>
#include <vector>

#include "game/updater_game.h"
#include "internal/base/error.h"
#include "internal/platform/process.h"

namespace updater_game {

struct Error {
  updater_game_code code = UPDATER_GAME_ERROR_SYSTEM;
  std::string message;
};

template <typename T>
using Expected = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A failed call of the platform layer, whose message names the call, the
// path and the system's text.
inline Error SystemError(const updater::Error& error) { return {UPDATER_GAME_ERROR_SYSTEM, error.message()}; }

// Starts the updater, argv[0], with exactly `argv` as the game's child, as
// the platform layer starts every process: null standard streams, no
// inherited handles, default signals. A missing program gives
// UPDATER_GAME_ERROR_NO_UPDATER.
[[nodiscard]] Expected<updater::platform::Child> StartUpdater(const std::vector<std::string>& argv);

// The same, detached: the updater outlives the game and keeps nothing of it.
[[nodiscard]] Status StartUpdaterDetached(const std::vector<std::string>& argv);

}  // namespace updater_game

#endif  // UPDATER_GAME_PROCESS_H_
