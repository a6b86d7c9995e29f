#include "internal/store/record_file.h"

#include <cstddef>
#include <string>
#include <utility>

#include "internal/platform/file.h"

namespace updater {
namespace fs = std::filesystem;

std::expected<std::string, Error> ReadBounded(const fs::path& path, std::size_t limit) {
  auto data = platform::ReadRegularFile(path, limit);
  if (!data) return Fail(std::move(data.error()));
  // Its prefix is not the file: a valid value followed by anything past the
  // limit must not pass for the file.
  if (data->size() > limit) return Fail(kRecordTooLarge);
  return data;
}

}  // namespace updater
