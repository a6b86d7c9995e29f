#ifndef UPDATER_INTERNAL_PLATFORM_PATH_H_
#define UPDATER_INTERNAL_PLATFORM_PATH_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/utf8.h"

namespace updater::platform {

// The one conversion between paths and text, UTF-8 both ways. path::string()
// and path(const char*) use the ANSI code page on Windows and lose every
// character outside it; only the char8_t forms keep them. POSIX names keep
// every byte. Windows names are UTF-16, which cannot hold a byte that is not
// UTF-8: each such byte becomes U+FFFD there, as in the wide API calls, where
// the char8_t conversion would throw.
inline std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

inline std::filesystem::path PathFromText(std::string_view utf8) {
  if constexpr (std::is_same_v<std::filesystem::path::value_type, wchar_t>) {
    const std::string valid = ToValidUTF8(utf8);
    return std::filesystem::path(std::u8string(valid.begin(), valid.end()));
  } else {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
  }
}

}  // namespace updater::platform

#endif  // UPDATER_INTERNAL_PLATFORM_PATH_H_
