#include "internal/updater/updater.h"

#include "internal/platform/system.h"

namespace updater {

std::expected<Result, Error> Updater::Active() const { return Store().Active(); }

Status Updater::RegisterProcess(std::uint64_t current, std::int64_t parent) const {
  return Store().RegisterProcess(current, parent);
}

std::expected<std::filesystem::path, Error> DefaultRoot() {
  auto config = platform::UserConfigDirectory();
  if (!config) return Fail(std::move(config.error()));
  return *config / "QuellStorm" / "installations" / "beta";
}

}  // namespace updater
