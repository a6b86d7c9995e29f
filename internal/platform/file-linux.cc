#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/os.h"
#include "internal/platform/posix.h"

namespace updater::platform {

void os::StartWriteback(const Handle& file, std::int64_t offset, std::int64_t length) {
  (void)::sync_file_range(static_cast<int>(file.get()), offset, length, SYNC_FILE_RANGE_WRITE);
}

bool os::CanSyncVolume() { return true; }

// syncfs flushes the volume of `directory` with one call, whatever was
// written there since.
Status os::SyncVolume(const std::filesystem::path& directory) {
  const Handle fd(::open(directory.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(posix::ErrnoError("open", directory, errno));
  if (::syncfs(static_cast<int>(fd.get())) != 0) return Fail(posix::ErrnoError("syncfs", directory, errno));
  return {};
}

}  // namespace updater::platform
