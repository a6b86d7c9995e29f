#ifndef UPDATER_INTERNAL_PLATFORM_ERRNO_POSIX_H_
#define UPDATER_INTERNAL_PLATFORM_ERRNO_POSIX_H_

#include <expected>
#include <filesystem>
#include <string_view>

#include "internal/base/error.h"

// Shared by the POSIX twins only: the one mapping from errno to Error.
namespace updater::platform::posix {

// "op path: OS text"; ENOENT gives an Error with not_found().
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int error_number);

// "op: OS text", for calls that name no path.
Error ErrnoError(std::string_view op, int error_number);

// Whether `path` can be handed to the OS unchanged: a NUL would cut it short
// and let the call act on another file, so such a path fails with EINVAL.
[[nodiscard]] Status CheckPath(std::string_view op, const std::filesystem::path& path);

}  // namespace updater::platform::posix

#endif  // UPDATER_INTERNAL_PLATFORM_ERRNO_POSIX_H_
