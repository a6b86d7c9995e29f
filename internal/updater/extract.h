#ifndef UPDATER_INTERNAL_UPDATER_EXTRACT_H_
#define UPDATER_INTERNAL_UPDATER_EXTRACT_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/file.h"
#include "internal/releases/manifest.h"

namespace updater {

// Most entries a release archive may hold; checked before anything is written.
inline constexpr std::uint64_t kMaxArchiveEntries = 30000;

// Unpacks the ZIP archive at `archive` into the existing, empty directory
// `destination`. Every entry must pass the entry rules (entry_rules.h); only
// directories (0755) and regular files (0755 when marked executable, else
// 0644) are created, never a link or a special file, and nothing outside
// `destination`. Files hold at most `limit` bytes together: a file whose
// declared size does not fit the rest is not created, and no copy runs more
// than one byte past it ("archive exceeds unpacked limit"). The first failure
// ends the run and what was written stays for the caller to discard. Errors
// of the archive reader and the file system pass through unchanged. Each
// file written whole is handed to `sync`, when given, which closes it (an
// error of an earlier file's flush ends the run too); the caller finishes
// the sync.
[[nodiscard]] Status extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                             std::int64_t limit, platform::BatchSync* sync = nullptr);

// Whether the unpacked release in `directory` holds what its platform needs
// to start it: for "windows-amd64" the entry point, "Quellstorm.pck" and
// "QuellstormUpdater.exe" as regular files; for "darwin-universal" the entry
// point as a directory (the application bundle). Links are never followed.
// Changes nothing.
[[nodiscard]] Status validateEntrypoint(const std::filesystem::path& directory, const releases::Manifest& manifest);

// The names validateEntrypoint looks up, exactly as written, at the top of a
// release of `manifest`'s platform: the entry point first.
std::vector<std::string> RequiredNames(const releases::Manifest& manifest);

}  // namespace updater

#endif  // UPDATER_INTERNAL_UPDATER_EXTRACT_H_
