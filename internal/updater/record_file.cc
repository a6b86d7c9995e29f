#include "internal/updater/record_file.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "internal/platform/file.h"

namespace updater {
namespace fs = std::filesystem;

std::expected<std::string, Error> readBounded(const fs::path& path, std::size_t limit) {
  auto file = platform::File::OpenRegular(path);
  if (!file) return Fail(std::move(file.error()));

  std::string data;
  std::optional<Error> failure;
  // Reads straight into the string without zeroing the limit's worth first.
  // One byte more than the limit tells a file that is too long from one that
  // fits exactly.
  data.resize_and_overwrite(limit + 1, [&](char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
      auto read = file->Read(std::as_writable_bytes(std::span(buffer + filled, size - filled)));
      if (!read) {
        failure = std::move(read.error());
        break;
      }
      if (*read == 0) break;
      filled += *read;
    }
    return filled;
  });
  if (failure) return Fail(std::move(*failure));
  // Its prefix is not the file: a valid value followed by anything past the
  // limit must not pass for the file.
  if (data.size() > limit) return Fail(kRecordTooLarge);
  return data;
}

}  // namespace updater
