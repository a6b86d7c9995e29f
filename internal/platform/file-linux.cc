#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/errno-posix.h"
#include "internal/platform/fault_injection.h"
#include "internal/platform/file.h"

namespace updater::platform {

void File::StartWriteback(std::int64_t offset, std::int64_t length) {
  (void)::sync_file_range(static_cast<int>(handle_.get()), offset, length, SYNC_FILE_RANGE_WRITE);
}

// syncfs flushes the volume of `directory_` with one call, whatever was
// written there since.
Status BatchSync::Finish() {
  if (auto ok = posix::CheckPath("open", directory_); !ok) return ok;
  const Handle fd(::open(directory_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(posix::ErrnoError("open", directory_, errno));
  if (fault::Fails(fault::Kind::kSync) || ::syncfs(static_cast<int>(fd.get())) != 0) {
    return Fail(posix::ErrnoError("syncfs", directory_, errno));
  }
  return {};
}

}  // namespace updater::platform
