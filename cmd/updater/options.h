#ifndef UPDATER_CMD_UPDATER_OPTIONS_H_
#define UPDATER_CMD_UPDATER_OPTIONS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/flags/flags.h"

namespace updater::cmd {

// The platform of an installation when -platform is empty.
inline constexpr char kDefaultPlatform[] = "windows-amd64";

// The only actions; any other -action value is refused. "start" is the
// stable start a shortcut names: the active release, after repairs, with no network.
inline constexpr char kActionPrepare[] = "prepare";
inline constexpr char kActionLaunch[] = "launch";
inline constexpr char kActionStart[] = "start";

// The values of the program's flags.
struct Options {
  std::string action;
  std::string gateway;
  std::string platform;
  std::uint64_t current = 0;
  std::uint64_t sequence = 0;
  std::int64_t parent = 0;
  std::string status;
  bool retry = false;
};

// Defines the eight flags on `flags`, storing their values in `options`.
void DefineFlags(FlagSet& flags, Options& options, std::string_view default_gateway);

}  // namespace updater::cmd

#endif  // UPDATER_CMD_UPDATER_OPTIONS_H_
