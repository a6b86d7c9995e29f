#include "internal/updater/updater.h"

#include "internal/platform/system.h"

namespace updater {

std::expected<std::filesystem::path, Error> DefaultRoot() {
  auto config = platform::UserConfigDirectory();
  if (!config) return Fail(std::move(config.error()));
  return *config / "QuellStorm" / "installations" / "beta";
}

}  // namespace updater
