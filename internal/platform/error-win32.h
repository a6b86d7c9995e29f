#ifndef UPDATER_INTERNAL_PLATFORM_ERROR_WIN32_H_
#define UPDATER_INTERNAL_PLATFORM_ERROR_WIN32_H_

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"

// Shared by the Win32 twins only: the one mapping from a Windows error code
// to Error, and the one conversion between UTF-8 and the wide text of the API.
namespace updater::platform::win32 {

// "op path: system text"; ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND give
// an Error with not_found().
Error SystemError(std::string_view op, const std::filesystem::path& path, unsigned long code);

// "op: system text", for calls that name no path.
Error SystemError(std::string_view op, unsigned long code);

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// The form of `path` to hand to a wide API call. A NUL would cut it short and
// let the call act on another file, so such a path fails as it does on POSIX
// ("op path: Invalid argument"). An absolute path gets the extended-length
// form (\\?\C:\... or \\?\UNC\...), normalised first since that form turns
// normalisation off, so paths past 260 characters work.
[[nodiscard]] std::expected<std::wstring, Error> WidePath(std::string_view op, const std::filesystem::path& path);

}  // namespace updater::platform::win32

#endif  // UPDATER_INTERNAL_PLATFORM_ERROR_WIN32_H_
