#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/platform/errno-posix.h"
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

std::uint32_t RandomUint32() {
  std::byte bytes[sizeof(std::uint32_t)];
  RandomBytes(bytes);
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

void WriteError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriteErrorLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  WriteError(line);
}

}  // namespace updater::platform
