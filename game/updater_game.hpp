// updater_game.hpp: owners for the objects of updater_game.h, so that C++
// code frees them on every way out. Header-only and thin: the C functions
// stay the interface; these only add ownership.
#ifndef UPDATER_GAME_HPP_
#define UPDATER_GAME_HPP_

#include <memory>

#include "game/updater_game.h"

namespace updater_game {

struct LaunchDeleter {
  void operator()(updater_game_launch* launch) const noexcept { updater_game_launch_free(launch); }
};
struct UpdateDeleter {
  // Stops a running updater and removes its scratch directory (see updater_game_update_free).
  void operator()(updater_game_update* update) const noexcept { updater_game_update_free(update); }
};

// Empty for an unmanaged start.
using Launch = std::unique_ptr<updater_game_launch, LaunchDeleter>;
using Update = std::unique_ptr<updater_game_update, UpdateDeleter>;

// updater_game_launch_parse into an owner; the owner it held before is freed.
inline updater_game_code ParseLaunch(int argc, char* const* argv, Launch& launch, updater_game_error& error) {
  updater_game_launch* parsed = nullptr;
  const updater_game_code code = updater_game_launch_parse(argc, argv, &parsed, &error);
  launch.reset(parsed);
  return code;
}

// updater_game_launch_from_process into an owner.
inline updater_game_code LaunchFromProcess(Launch& launch, updater_game_error& error) {
  updater_game_launch* parsed = nullptr;
  const updater_game_code code = updater_game_launch_from_process(&parsed, &error);
  launch.reset(parsed);
  return code;
}

// Options with `size` set and every other field zero or null, for the
// caller to fill in: UPDATER_GAME_UPDATE_OPTIONS for C++.
inline updater_game_update_options UpdateOptions() {
  updater_game_update_options options{};
  options.size = sizeof options;
  return options;
}

// An outcome for updater_game_last_hand_over with `size` set:
// UPDATER_GAME_HAND_OVER_OUTCOME for C++.
inline updater_game_hand_over_outcome HandOverOutcome() {
  updater_game_hand_over_outcome outcome{};
  outcome.size = sizeof outcome;
  return outcome;
}

// updater_game_update_start into an owner.
inline updater_game_code StartUpdate(const updater_game_update_options& options, Update& update,
                                     updater_game_error& error) {
  updater_game_update* started = nullptr;
  const updater_game_code code = updater_game_update_start(&options, &started, &error);
  update.reset(started);
  return code;
}

}  // namespace updater_game

#endif  // UPDATER_GAME_HPP_
