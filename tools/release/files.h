#ifndef UPDATER_TOOLS_RELEASE_FILES_H_
#define UPDATER_TOOLS_RELEASE_FILES_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/file.h"

namespace updater::tool {

// The whole contents of `path`, refused with "<path>: larger than <limit>
// bytes" past `limit`, so a wrong argument never fills the memory.
[[nodiscard]] std::expected<std::string, Error> ReadFile(const std::filesystem::path& path, std::int64_t limit);

// Writes `data` to a new file at `path` that must not exist yet, with `mode`,
// and flushes it to disk. A file that could not be written whole is removed.
[[nodiscard]] Status WriteNewFile(const std::filesystem::path& path, std::string_view data, platform::Mode mode);

// The temporary name prefix of the files the tool puts in place whole
// (AtomicFile): ".<name of the target>.tmp-".
std::string TemporaryPrefix(const std::filesystem::path& target);

// A new private directory in the system's temporary directory, its name
// starting with `prefix`, for the caller to remove.
[[nodiscard]] std::expected<std::filesystem::path, Error> MakeScratchDirectory(std::string_view prefix);

}  // namespace updater::tool

#endif  // UPDATER_TOOLS_RELEASE_FILES_H_
