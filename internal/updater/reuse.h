#ifndef UPDATER_INTERNAL_UPDATER_REUSE_H_
#define UPDATER_INTERNAL_UPDATER_REUSE_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>

#include "internal/base/error.h"
#include "internal/platform/file.h"
#include "internal/updater/entry_list.h"
#include "internal/updater/extract.h"

namespace updater {

// Copies the installed file `source_path` into `payload` as the file of
// `entry` when it holds the very bytes the entry unpacks to, hashed as they
// are copied (names and times say nothing), and hands it to `sync`; false,
// with nothing left behind, when it does not. `copying` hears how many bytes
// were copied so far.
[[nodiscard]] std::expected<bool, Error> Reuse(const std::filesystem::path& source_path,
                                               const std::filesystem::path& payload, const Entry& entry,
                                               ReleaseDirectories& directories, platform::BatchSync& sync,
                                               std::span<std::byte> buffer,
                                               const std::function<void(std::uint64_t copied)>& copying);

}  // namespace updater

#endif  // UPDATER_INTERNAL_UPDATER_REUSE_H_
