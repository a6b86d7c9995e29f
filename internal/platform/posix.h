#ifndef UPDATER_INTERNAL_PLATFORM_POSIX_H_
#define UPDATER_INTERNAL_PLATFORM_POSIX_H_

#include <expected>
#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "internal/base/error.h"
#include "internal/platform/mode.h"

// The helpers the POSIX twins (*-posix.cc, *-linux.cc) share, and nothing
// else includes but the game library's POSIX process code: the one mapping
// from errno to Error, the permission bits of each Mode, and the few calls
// that differ between POSIX systems (one *-linux.cc file each).
namespace updater::platform::posix {

// "op path: OS text"; ENOENT gives an Error with not_found().
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int error_number);

// "op: OS text", for calls that name no path.
Error ErrnoError(std::string_view op, int error_number);

// Whether `path` can be handed to the OS unchanged: a NUL would cut it short
// and let the call act on another file, so such a path fails with EINVAL.
[[nodiscard]] Status CheckPath(std::string_view op, const std::filesystem::path& path);

// The exact permission bits of `mode`.
constexpr mode_t PermissionBits(Mode mode) {
  switch (mode) {
    case Mode::kPrivateRecord:
      return 0600;
    case Mode::kPrivateDirectory:
      return 0700;
    case Mode::kReleaseFile:
      return 0644;
    case Mode::kExecutableReleaseFile:
    case Mode::kReleaseDirectory:
      return 0755;
  }
  return 0600;
}

// fork for a child of a threaded process: runs no atfork handlers.
// Async-signal-safe.
pid_t ForkInChild();

// Closes every descriptor from 3 up but the `count` in `keep` (at most 4).
// A kernel without close_range (before 5.9) leaves them to close-on-exec.
// Async-signal-safe.
void CloseAllBut(const int* keep, int count);

// Marks every descriptor from `lowest` up close-on-exec, so a descriptor that
// a library opened without the flag does not reach a started program.
// Async-signal-safe; returns 0 or the errno.
int CloseOnExecFrom(int lowest);

}  // namespace updater::platform::posix

#endif  // UPDATER_INTERNAL_PLATFORM_POSIX_H_
