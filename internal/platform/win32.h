#ifndef UPDATER_INTERNAL_PLATFORM_WIN32_H_
#define UPDATER_INTERNAL_PLATFORM_WIN32_H_

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

// The helpers the Win32 twins (*-win32.cc) share, and nothing else includes
// but the game library's Win32 process code and Windows-only tests: the one
// mapping from a Windows error code to Error, the one conversion between
// UTF-8 and the wide text of the API, and command-line quoting.
namespace updater::platform::win32 {

// "op path: system text"; ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND give
// an Error with not_found().
Error SystemError(std::string_view op, const std::filesystem::path& path, unsigned long code);

// "op: system text", for calls that name no path.
Error SystemError(std::string_view op, unsigned long code);

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// Whether `path` names a place without help from a working directory or a
// current drive: "C:\...", a network path ("\\server\share\...") or an
// extended or device path ("\\?\...", "\\.\..."). libstdc++ for mingw does not
// take a network path for absolute.
bool IsWholePath(const std::filesystem::path& path);

// The form of `path` to hand to a wide API call. A NUL would cut it short and
// let the call act on another file, so such a path fails as it does on POSIX
// ("op path: Invalid argument"). An absolute path gets the extended-length
// form (\\?\C:\... or \\?\UNC\...), normalised first since that form turns
// normalisation off, so paths past 260 characters work.
[[nodiscard]] std::expected<std::wstring, Error> WidePath(std::string_view op, const std::filesystem::path& path);

// The Windows command line (UTF-8) from which CommandLineToArgvW and the C
// runtime give back exactly `argv`. argv[0], a program path, is quoted
// whole: its parser takes it up to the next quote without escapes. The
// other arguments are quoted only when they must be, with the backslashes
// before a quote and at the end doubled.
std::string QuoteCommandLine(const std::vector<std::string>& argv);

}  // namespace updater::platform::win32

#endif  // UPDATER_INTERNAL_PLATFORM_WIN32_H_
