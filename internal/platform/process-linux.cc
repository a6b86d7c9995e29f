#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

#include "internal/platform/handle.h"
#include "internal/platform/os.h"
#include "internal/platform/posix.h"

namespace updater::platform {

namespace os {

const std::int64_t kLargestProcessId = INT_MAX;  // pid_t is an int

bool ProcessRuns(std::int64_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // kill also succeeds for a process that has ended but is not yet reaped;
  // its state in /proc tells: Z (zombie) and X (dead) do not run.
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  const Handle fd(::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buffer[512];
  ssize_t n;
  do {
    n = ::read(static_cast<int>(fd.get()), buffer, sizeof buffer - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  // "pid (comm) S ...": comm may hold anything, including ") ", so the state
  // follows the last ')'.
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  const std::size_t paren = text.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= text.size()) return false;
  const char state = text[paren + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace os

namespace posix {

pid_t ForkInChild() { return ::_Fork(); }

void CloseAllBut(const int* keep, int count) {
  int sorted[4];
  int n = 0;
  for (int i = 0; i < count && n < 4; ++i) {
    if (keep[i] < 3) continue;
    // Insertion sort: no allocation here.
    int at = n++;
    while (at > 0 && sorted[at - 1] > keep[i]) {
      sorted[at] = sorted[at - 1];
      --at;
    }
    sorted[at] = keep[i];
  }
  unsigned from = 3;
  for (int i = 0; i < n; ++i) {
    const auto fd = static_cast<unsigned>(sorted[i]);
    if (fd > from) ::syscall(SYS_close_range, from, fd - 1, 0U);
    if (fd + 1 > from) from = fd + 1;
  }
  ::syscall(SYS_close_range, from, ~0U, 0U);
}

// A kernel without close_range (before 5.9) or its CLOEXEC flag (before
// 5.11) leaves the descriptors as they are: ours are all close-on-exec already.
int CloseOnExecFrom(int lowest) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  return errno == ENOSYS || errno == EINVAL ? 0 : errno;
}

}  // namespace posix

}  // namespace updater::platform
