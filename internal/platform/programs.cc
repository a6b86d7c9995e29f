#include "internal/platform/programs.h"

#include "internal/platform/fs.h"
#include "internal/platform/os.h"

namespace updater::platform {

// The directory is compared in the form the OS reports a program's path:
// links resolved and, on Windows, long names in the volume's letter case.
bool ProcessRunsFrom(const std::filesystem::path& directory) {
  auto resolved = ResolvePath(directory);
  if (!resolved) return false;
  return os::ProcessRunsUnder(resolved->lexically_normal());
}

}  // namespace updater::platform
