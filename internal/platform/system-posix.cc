#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/platform/os.h"
#include "internal/platform/path.h"

namespace updater::platform::os {

std::optional<std::string> GetEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A relative value counts as unset: it would make the root, and every path
// handed to the game, depend on the working directory of whoever runs us.
std::expected<std::filesystem::path, Error> UserConfigDirectory() {
  if (auto xdg = GetEnvironment("XDG_CONFIG_HOME"); xdg && PathFromText(*xdg).is_absolute()) {
    return PathFromText(*xdg);
  }
  if (auto home = GetEnvironment("HOME"); home && PathFromText(*home).is_absolute()) {
    return PathFromText(*home) / ".config";
  }
  return Fail("neither $XDG_CONFIG_HOME nor $HOME is an absolute path");
}

std::expected<std::filesystem::path, Error> TemporaryDirectory() {
  if (auto tmpdir = GetEnvironment("TMPDIR"); tmpdir && std::filesystem::path(*tmpdir).is_absolute()) {
    return std::filesystem::path(*tmpdir);
  }
  return std::filesystem::path("/tmp");
}

bool ErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void WriteError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace updater::platform::os
