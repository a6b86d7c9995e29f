#include "internal/platform/system.h"

#include <cstring>
#include <string>

namespace updater::platform {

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

}  // namespace updater::platform
