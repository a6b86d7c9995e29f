#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "internal/platform/errno-posix.h"
#include "internal/platform/system.h"

namespace updater::platform {

// getrandom blocks only until the kernel's pool is first seeded, and cannot
// fail short of a broken kernel; tokens and names must never come from a
// weaker source, so that case ends the process.
void RandomBytes(std::span<std::byte> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      WriteErrorLine(posix::ErrnoError("getrandom", errno).message());
      std::abort();
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
}

}  // namespace updater::platform
