// What of game/process.h is the same on every OS.
#include "game/process.h"

#include <utility>

namespace updater_game {

Process::Process() = default;

Process::Process(Process&& other) noexcept
    : native_(std::move(other.native_)), exit_(std::exchange(other.exit_, std::nullopt)) {}

// The process held before is ended as its owner's destructor ends it.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));
    native_ = std::move(other.native_);
    exit_ = std::exchange(other.exit_, std::nullopt);
  }
  return *this;
}

}  // namespace updater_game
