#include "internal/platform/system.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/platform/os.h"

namespace updater::platform {

std::optional<std::string> GetEnvironment(const char* name) { return os::GetEnvironment(name); }

std::expected<std::filesystem::path, Error> UserConfigDirectory() { return os::UserConfigDirectory(); }

std::expected<std::filesystem::path, Error> TemporaryDirectory() { return os::TemporaryDirectory(); }

std::expected<std::vector<std::string>, Error> ProcessArguments() { return os::ProcessArguments(); }

// The source cannot fail short of a broken system; tokens and names must
// never come from a weaker one, so that case ends the process.
void RandomBytes(std::span<std::byte> out) {
  if (auto filled = os::RandomBytes(out); !filled) {
    WriteErrorLine(filled.error().message());
    std::abort();
  }
}

std::uint32_t RandomUint32() {
  std::byte bytes[sizeof(std::uint32_t)];
  RandomBytes(bytes);
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

void WriteErrorLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  WriteError(line);
}

void WriteError(std::string_view text) { os::WriteError(text); }

bool ErrorIsTerminal() { return os::ErrorIsTerminal(); }

}  // namespace updater::platform
