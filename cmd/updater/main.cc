// The updater program: keeps the game's installation current and starts new
// releases safely. See cmd/updater/app.h for what a run does.
#include <span>

#include "cmd/updater/app.h"
#include "cmd/updater/deployment.h"
#include "internal/platform/process.h"

int main(int argc, char** argv) {
  updater::platform::SetUpProcess();
  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  return updater::cmd::Run(args, {updater::kBuiltInReleaseKeys, updater::kDefaultGateway});
}
