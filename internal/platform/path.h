#ifndef UPDATER_INTERNAL_PLATFORM_PATH_H_
#define UPDATER_INTERNAL_PLATFORM_PATH_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace updater::platform {

// The one conversion between paths and text, UTF-8 both ways. path::string()
// and path(const char*) use the ANSI code page on Windows and lose every
// character outside it; only the char8_t forms keep them.
inline std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

inline std::filesystem::path PathFromText(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace updater::platform

#endif  // UPDATER_INTERNAL_PLATFORM_PATH_H_
