#ifndef UPDATER_CMD_UPDATER_APP_H_
#define UPDATER_CMD_UPDATER_APP_H_

#include <chrono>
#include <span>
#include <string_view>

#include "cmd/updater/options.h"

namespace updater::cmd {

// The longest a run may take; its context ends then.
inline constexpr auto kRunTimeLimit = std::chrono::minutes(30);

// What a build of the program carries: the trusted key set and the default gateway.
struct Deployment {
  std::string_view keys;
  std::string_view gateway;
};

// The whole program: parses `argv` (the program name first), sets up the
// run, performs the action and reports it. Returns the exit code: 0 for a
// help request, a successful launch and every prepare that ran; 1 for an
// invalid key set, an unusable installation root or a failed launch; 2 for a
// flag error or an unknown action.
int Run(std::span<const char* const> argv, const Deployment& deployment);

}  // namespace updater::cmd

#endif  // UPDATER_CMD_UPDATER_APP_H_
