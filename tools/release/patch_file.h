#ifndef UPDATER_TOOLS_RELEASE_PATCH_FILE_H_
#define UPDATER_TOOLS_RELEASE_PATCH_FILE_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace updater::tool {

// What the entry index says of a patch file (patch_file.h in releases).
struct PatchFileInfo {
  std::string base{};    // FilesDigest of the release it applies to, hexadecimal
  std::string result{};  // FilesDigest of the release it makes
  std::uint64_t size = 0;
  std::string sha256{};
};

// Writes through `out` the patch file that turns the release in the archive
// `previous` into the one in `archive` (both of `platform`): each is unpacked
// by the updater's own code into a scratch directory and read as a client
// reads its installed release, so both sides count the same files.
[[nodiscard]] std::expected<PatchFileInfo, Error> MakePatchFile(
    const std::filesystem::path& previous, const std::filesystem::path& archive, std::string_view platform,
    const std::function<Status(std::span<const std::byte>)>& out);

}  // namespace updater::tool

#endif  // UPDATER_TOOLS_RELEASE_PATCH_FILE_H_
