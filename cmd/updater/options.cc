/*
 * Ties each command-line flag to the Options member that receives its value, together with its
 * default and help text.
 */
#include "cmd/updater/options.h"

namespace updater::cmd {

void DefineFlags(FlagSet& flags, Options& options, std::string_view default_gateway) {
  flags.String("action", &options.action, kActionPrepare, "prepare, launch or start");
  flags.String("gateway", &options.gateway, std::string(default_gateway), "public gateway origin");
  // Left empty here because Run fills in kDefaultPlatform after parsing, so an explicitly empty
  // -platform gets the same default as an omitted one.
  flags.String("platform", &options.platform, "", "desktop platform");
  flags.Uint64("current", &options.current, 0, "running publication sequence");
  flags.Uint64("sequence", &options.sequence, 0, "selected publication sequence");
  flags.Int64("parent", &options.parent, 0, "old game PID");
  flags.String("status", &options.status, "", "private status file");
  flags.Bool("retry", &options.retry, false, "retry a failed launch explicitly");
}

}  // namespace updater::cmd
