#ifndef UPDATER_INTERNAL_PLATFORM_PROGRAMS_H_
#define UPDATER_INTERNAL_PLATFORM_PROGRAMS_H_

#include <filesystem>

namespace updater::platform {

// Whether any process of this user runs a program file that lies in
// `directory` or below it: a game that restarts itself (a small launcher that
// starts the real game and ends) is still running by this test while either
// runs. Linux reads each /proc/<pid>/exe; Windows enumerates the processes
// and asks each for its image name (QueryFullProcessImageNameW). Processes
// that cannot be inspected (another user's) are not counted; a directory
// that cannot be resolved has none.
bool ProcessRunsFrom(const std::filesystem::path& directory);

}  // namespace updater::platform

#endif  // UPDATER_INTERNAL_PLATFORM_PROGRAMS_H_
