#ifndef UPDATER_INTERNAL_PLATFORM_OS_H_
#define UPDATER_INTERNAL_PLATFORM_OS_H_

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/handle.h"
#include "internal/platform/mode.h"
#include "internal/platform/signals.h"

// The steps each twin (*-posix.cc, *-win32.cc) gives the OS-neutral part of
// the platform layer (file.cc, fs.cc, signals.cc), which composes them into
// the calls of file.h, fs.h and signals.h and asks the fault plan before each
// step that changes the disk. A step does one thing the OS does; errors name the operation, the
// path and the OS text, as the public calls promise.
namespace updater::platform::os {

// Fails as a call of `op` on `path` would when the OS cannot be handed `path`
// (a NUL in it), before anything happens.
[[nodiscard]] Status CheckPath(std::string_view op, const std::filesystem::path& path);

// "op path: " and the OS text for "not a directory".
Error NotADirectory(std::string_view op, const std::filesystem::path& path);

// Opening files for writing, each with exactly `mode` when created, as File's
// calls of the same name promise.
[[nodiscard]] std::expected<Handle, Error> CreateExclusive(const std::filesystem::path& path, Mode mode);
[[nodiscard]] std::expected<Handle, Error> CreateTruncate(const std::filesystem::path& path, Mode mode);
[[nodiscard]] std::expected<Handle, Error> OpenOrCreate(const std::filesystem::path& path, Mode mode);

// One write call, retried when interrupted: how many bytes of `data` it took.
[[nodiscard]] std::expected<std::size_t, Error> WriteSome(const Handle& file, const std::filesystem::path& path,
                                                          std::span<const std::byte> data);
// Cuts the file to `length` bytes and puts the file position there.
[[nodiscard]] Status Truncate(const Handle& file, const std::filesystem::path& path, std::int64_t length);
// Flushes one file's data and metadata to stable storage.
[[nodiscard]] Status Sync(const Handle& file, const std::filesystem::path& path);
// Whether SyncVolume can flush a volume for this process: POSIX (syncfs),
// but not Windows, where only an administrator may flush a volume; BatchSync
// flushes each file there instead.
bool CanSyncVolume();
// Flushes what was written on the volume of `directory` to stable storage.
[[nodiscard]] Status SyncVolume(const std::filesystem::path& directory);

// Creates one directory with exactly `mode`. When anything exists at `path`
// it fails with `*taken` set, so a caller can tell a name in use from a failure.
[[nodiscard]] Status MakeDirectory(const std::filesystem::path& path, Mode mode, bool* taken);

// Removes one file or empty directory.
[[nodiscard]] Status Remove(const std::filesystem::path& path);

enum class Durable { kNo, kYes };
// Moves `from` onto `to` in one step, replacing `to`. With Durable::kYes the
// OS makes the move itself durable where it can on the way (write-through on
// Windows); SyncDirectoryOf finishes the job where it cannot.
[[nodiscard]] Status Rename(const std::filesystem::path& from, const std::filesystem::path& to, Durable durable);
// Makes the names in the directory holding `path` durable (an fsync of the
// directory on POSIX); nothing on Windows, whose write-through move did it.
[[nodiscard]] Status SyncDirectoryOf(const std::filesystem::path& path);

// The steps of RemoveAll, which must never follow a link. An entry is named
// by its parent, an open directory (null for the path as given), and its
// name; POSIX acts relative to the parent's descriptor, so a directory that
// is swapped for a link meanwhile is never entered.
struct Directory {
  Handle handle;               // the open directory (POSIX only)
  std::filesystem::path path;  // for errors, and for the calls on Windows
};

enum class Removal { kRemoved, kDirectory };
// Removes the entry if it is anything but a directory (a link is removed,
// never followed; a missing entry counts as removed), or says it is one.
[[nodiscard]] std::expected<Removal, Error> RemoveUnlessDirectory(const Directory* parent,
                                                                  const std::filesystem::path& name);
// Opens the directory entry without following a link; nothing when it is gone.
[[nodiscard]] std::expected<std::optional<Directory>, Error> OpenDirectory(const Directory* parent,
                                                                           const std::filesystem::path& name);
// The names in `directory` (without "." and ".."); those read before a failure come with the error.
struct Names {
  std::vector<std::string> names;
  std::optional<Error> error;
};
Names ListNames(const Directory& directory);
// Removes the empty directory entry; a missing one counts as removed.
[[nodiscard]] Status RemoveEmptyDirectory(const Directory* parent, const std::filesystem::path& name);

// Starts turning the OS's interrupt and terminate requests into calls of
// `cancel`, as SignalListener::Start promises; nothing when it cannot.
std::unique_ptr<SignalListener> ListenForSignals(CancelFunc cancel);

}  // namespace updater::platform::os

#endif  // UPDATER_INTERNAL_PLATFORM_OS_H_
