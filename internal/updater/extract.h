#ifndef UPDATER_INTERNAL_UPDATER_EXTRACT_H_
#define UPDATER_INTERNAL_UPDATER_EXTRACT_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/file.h"
#include "internal/releases/manifest.h"
#include "internal/zip/entry_rules.h"

namespace updater {

// A release whose files together are larger than its manifest allows.
inline constexpr const char* kOverLimit = "archive exceeds unpacked limit";

// Most entries a release archive may hold; checked before anything is written.
inline constexpr std::uint64_t kMaxArchiveEntries = 30000;

// Where an entry named `name` (checked by the entry rules: safe and
// "/"-separated) goes below `root`, with the platform's separator. Where
// names are Unicode, a byte that is not UTF-8 becomes U+FFFD, as the
// duplicate test reads it, so no two targets meet.
std::filesystem::path Target(const std::filesystem::path& root, std::string_view name);

// `name` without its last element; "" for a name of one element.
std::string_view Parent(std::string_view name);

// The mode of an unpacked file: executable when the entry has any execute bit.
platform::Mode ReleaseFileMode(const EntryMode& mode);

// The directories of one unpacking below `root`, made once each (0755).
// Nothing else writes there meanwhile, so a directory made stays a
// directory, and most files skip the file system calls for their parents.
class ReleaseDirectories {
 public:
  explicit ReleaseDirectories(const std::filesystem::path& root) : root_(root) {}

  // Makes `name` (a checked entry name, "" for the root) and its missing parents.
  [[nodiscard]] Status Make(std::string_view name);

 private:
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  const std::filesystem::path& root_;
  std::unordered_set<std::string, Hash, std::equal_to<>> made_;
};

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
// the sync. `release_platform` chooses the entry rules (entry_rules.h); every
// entry is checked before anything is written, so an archive refused for a
// name or a type leaves `destination` empty, and the message names the entry.
// `unpacked`, when given, hears the bytes written so far after every piece
// of a file.
[[nodiscard]] Status extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                             std::int64_t limit, std::string_view release_platform, platform::BatchSync* sync = nullptr,
                             const std::function<void(std::int64_t unpacked)>& unpacked = {});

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
