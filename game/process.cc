/*
 * Starts the updater through the platform layer, attached or detached, and turns that layer's
 * errors into the game library's. Both ways report failure through StartError, so a missing
 * program gets its own code.
 */
#include "game/process.h"

namespace updater_game {
namespace {

Error StartError(const std::vector<std::string>& argv, const updater::Error& error) {
  // The empty check guards front(), which needs an element.
  if (error.not_found() && !argv.empty()) {
    return {UPDATER_GAME_ERROR_NO_UPDATER, "updater executable not found: " + argv.front()};
  }
  return SystemError(error);
}

}  // namespace

Expected<updater::platform::Child> StartUpdater(const std::vector<std::string>& argv) {
  auto child = updater::platform::Child::Start(argv);
  if (!child) return std::unexpected(StartError(argv, child.error()));
  return std::move(*child);
}

Status StartUpdaterDetached(const std::vector<std::string>& argv) {
  if (auto started = updater::platform::StartDetached(argv, {}); !started) {
    return std::unexpected(StartError(argv, started.error()));
  }
  return {};
}

}  // namespace updater_game
