#ifndef UPDATER_INTERNAL_PLATFORM_FS_H_
#define UPDATER_INTERNAL_PLATFORM_FS_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/mode.h"

namespace updater::platform {

// Every file system operation of the updater. Errors name the operation, the
// path and the OS text, and a missing path gives an Error with not_found().

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  FileType type = FileType::kOther;
  unsigned mode = 0;  // permission bits only (POSIX; 0 on Windows)
  std::int64_t size = 0;
  std::uint64_t links = 1;  // names the file has (hard links)
};

enum class FollowLinks { kYes, kNo };

[[nodiscard]] std::expected<FileInfo, Error> Stat(const std::filesystem::path& path, FollowLinks follow);

// Whether anything (of any kind) exists at `path`; any failure counts as no.
bool Exists(const std::filesystem::path& path);

struct DirEntry {
  std::string name;
  FileType type = FileType::kOther;  // the entry itself; a link is not followed
};

// The entries of `path` (without "." and ".."), in ascending byte order of name.
// On a failure part-way, the entries read so far come with the error.
struct Listing {
  std::vector<DirEntry> entries;
  std::optional<Error> error;
};
Listing ListDirectory(const std::filesystem::path& path);

// Creates one directory with exactly `mode`; fails if anything exists there.
[[nodiscard]] Status MakeDirectory(const std::filesystem::path& path, Mode mode);

// Creates `path` and its missing parents, each new one with exactly `mode`.
// An existing directory is fine.
[[nodiscard]] Status MakeDirectories(const std::filesystem::path& path, Mode mode);

// Creates a new directory in `parent` named `prefix` and the decimal form of a
// random 32-bit number, drawing again while the name is taken.
[[nodiscard]] std::expected<std::filesystem::path, Error> MakeUniqueDirectory(const std::filesystem::path& parent,
                                                                              std::string_view prefix, Mode mode);

// Removes one file or empty directory.
[[nodiscard]] Status Remove(const std::filesystem::path& path);

// Removes `path` and everything below it, never following links. A missing
// path is success. Whatever cannot be removed stays, and the first error is returned.
[[nodiscard]] Status RemoveAll(const std::filesystem::path& path);

// Renames within one volume (not durable by itself).
[[nodiscard]] Status Rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` onto `to` in one step, replacing `to`, and returns only once
// the move is on disk (rename, then a sync of the directory on POSIX;
// MoveFileExW with write-through on Windows). A path holding a NUL fails with
// an invalid-argument error before anything moves, the first path's first.
[[nodiscard]] Status Replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Where `path` leads: its absolute form with the part that exists resolved
// as the OS resolves it (links, "." and ".."), and the rest, which does not
// exist yet, appended in normal form. Fails when the existing part cannot be
// looked up (no access, not a directory).
[[nodiscard]] std::expected<std::filesystem::path, Error> ResolvePath(const std::filesystem::path& path);

// The UTF-8 name under which the OS opens `path` as this layer does, for a
// library that opens files by name itself (libzip). On Windows that is the
// extended-length form (\\?\C:\...), which the OS takes as written, so a
// name ending in a dot or a space stays the name this layer created; a plain
// one would be normalised to another file. `op` names the operation in the
// error for a path the OS cannot be handed (a NUL in it).
[[nodiscard]] std::expected<std::string, Error> NativePathText(std::string_view op, const std::filesystem::path& path);

// Bytes the calling user may still write on the volume holding `path`
// (statvfs f_bavail * f_frsize; GetDiskFreeSpaceExW on Windows).
[[nodiscard]] std::expected<std::uint64_t, Error> AvailableBytes(const std::filesystem::path& path);

}  // namespace updater::platform

#endif  // UPDATER_INTERNAL_PLATFORM_FS_H_
