#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/platform/system.h"

namespace updater::platform {

std::optional<std::string> GetEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<std::filesystem::path, Error> UserConfigDirectory() {
  if (auto xdg = GetEnvironment("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg);
  }
  if (auto home = GetEnvironment("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".config";
  }
  return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

std::expected<std::filesystem::path, Error> TemporaryDirectory() {
  if (auto tmpdir = GetEnvironment("TMPDIR"); tmpdir && std::filesystem::path(*tmpdir).is_absolute()) {
    return std::filesystem::path(*tmpdir);
  }
  return std::filesystem::path("/tmp");
}

void WriteError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace updater::platform
