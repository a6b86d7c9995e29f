/*
 * Asks the Linux kernel for random bytes and for this process's argument list, looping because one
 * call may deliver only part, retrying after a signal and returning other failures with their
 * errno.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/handle.h"
#include "internal/platform/os.h"
#include "internal/platform/posix.h"

namespace updater::platform::os {

// getrandom blocks only until the kernel's pool is first seeded.
Status RandomBytes(std::span<std::byte> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(posix::ErrnoError("getrandom", errno));
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Linux keeps the arguments, each ended by a NUL, in this file.
std::expected<std::vector<std::string>, Error> ProcessArguments() {
  constexpr const char* kPath = "/proc/self/cmdline";
  const Handle fd(::open(kPath, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(posix::ErrnoError("open", kPath, errno));
  std::string bytes;
  char buffer[4096];
  // An argument can straddle two reads, so the pieces are joined before any splitting.
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(fd.get()), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(posix::ErrnoError("read", kPath, errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const auto end = bytes.find('\0', start);
    // Without a final NUL, `end` is npos and substr stops at the last byte, which keeps that
    // argument.
    arguments.push_back(bytes.substr(start, end - start));
    if (end == std::string::npos) break;
    // "a\0\0b\0" gives "a", "" and "b": the last NUL leaves `start` at the size, so no extra empty
    // argument follows.
    start = end + 1;
  }
  return arguments;
}

}  // namespace updater::platform::os
