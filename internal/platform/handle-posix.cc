#include <unistd.h>

#include <cerrno>

#include "internal/platform/handle.h"

namespace updater::platform {

bool Handle::valid() const { return value_ >= 0; }

// The descriptor is gone even when close reports EINTR (Linux); never retry,
// the number may already belong to another open.
int Handle::Close() {
  if (!valid()) return 0;
  const int fd = static_cast<int>(release());
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

}  // namespace updater::platform
