#include "internal/platform/process.h"

#include "internal/platform/os.h"

namespace updater::platform {

void SetUpProcess() { os::SetUpProcess(); }

bool ProcessExists(std::int64_t pid) {
  if (pid <= 0 || pid > os::kLargestProcessId) return false;
  return os::ProcessRuns(pid);
}

std::int64_t CurrentProcessId() { return os::CurrentProcessId(); }

// An argument with a NUL in it would reach the game cut short.
std::expected<std::int64_t, Error> StartDetached(const std::vector<std::string>& argv,
                                                 const std::filesystem::path& working_directory) {
  if (argv.empty()) return Fail("exec: Invalid argument");
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) return Fail("exec " + argv[0] + ": Invalid argument");
  }
  return os::StartDetached(argv, working_directory);
}

}  // namespace updater::platform
