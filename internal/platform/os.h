#ifndef UPDATER_INTERNAL_PLATFORM_OS_H_
#define UPDATER_INTERNAL_PLATFORM_OS_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/fs.h"
#include "internal/platform/handle.h"
#include "internal/platform/mode.h"
#include "internal/platform/process.h"
#include "internal/platform/signals.h"

// The steps each twin (*-posix.cc, *-linux.cc, *-win32.cc) gives the
// OS-neutral part of the platform layer (file.cc, fs.cc, process.cc,
// signals.cc, system.cc), which defines every public call of the layer once
// from them and asks the fault plan before each step that changes the disk.
// A step does one thing the OS does; errors name the operation, the path and
// the OS text, as the public calls promise.
namespace updater::platform::os {

// --- Paths and errors ---

// Fails as a call of `op` on `path` would when the OS cannot be handed `path`
// (a NUL in it), before anything happens.
[[nodiscard]] Status CheckPath(std::string_view op, const std::filesystem::path& path);

// "op path: " and the OS text for "not a directory".
Error NotADirectory(std::string_view op, const std::filesystem::path& path);

// --- Files (file.cc) ---

// Opening an existing file for reading; file.cc has checked the path.
[[nodiscard]] std::expected<Handle, Error> OpenRead(const std::filesystem::path& path);
// Opens without waiting (a FIFO without a writer) and without following a
// final link; whether it is a regular file is IsRegularFile's to tell.
[[nodiscard]] std::expected<Handle, Error> OpenNoFollow(const std::filesystem::path& path);
// Whether the open file is a regular file on disk (not a directory, link,
// device or pipe); fails as a stat of `path` would.
[[nodiscard]] std::expected<bool, Error> IsRegularFile(const Handle& file, const std::filesystem::path& path);
// How many names (hard links) the open file has.
[[nodiscard]] std::expected<std::uint64_t, Error> LinkCount(const Handle& file, const std::filesystem::path& path);

// Opening files for writing, each with exactly `mode` when created, as File's
// calls of the same name promise.
[[nodiscard]] std::expected<Handle, Error> CreateExclusive(const std::filesystem::path& path, Mode mode);
[[nodiscard]] std::expected<Handle, Error> CreateTruncate(const std::filesystem::path& path, Mode mode);
[[nodiscard]] std::expected<Handle, Error> OpenOrCreate(const std::filesystem::path& path, Mode mode);
// OpenOrCreate that opens a final link itself, never its target (POSIX
// refuses it); what it opened is IsRegularFile's and LinkCount's to tell.
[[nodiscard]] std::expected<Handle, Error> OpenOrCreateNoFollow(const std::filesystem::path& path, Mode mode);
[[nodiscard]] std::expected<Handle, Error> OpenAppend(const std::filesystem::path& path, Mode mode);

// One read call, retried when interrupted: how many bytes it gave, 0 at the end.
[[nodiscard]] std::expected<std::size_t, Error> Read(const Handle& file, const std::filesystem::path& path,
                                                     std::span<std::byte> data);
// One read call at `offset`, retried when interrupted: how many bytes it
// gave, 0 at or past the end. Where the file position is afterwards is unsaid.
[[nodiscard]] std::expected<std::size_t, Error> ReadAt(const Handle& file, const std::filesystem::path& path,
                                                       std::int64_t offset, std::span<std::byte> data);
// One write call, retried when interrupted: how many bytes of `data` it took.
[[nodiscard]] std::expected<std::size_t, Error> WriteSome(const Handle& file, const std::filesystem::path& path,
                                                          std::span<const std::byte> data);
// Cuts the file to `length` bytes and puts the file position there.
[[nodiscard]] Status Truncate(const Handle& file, const std::filesystem::path& path, std::int64_t length);
// Flushes one file's data and metadata to stable storage.
[[nodiscard]] Status Sync(const Handle& file, const std::filesystem::path& path);
// Gives the file exactly `mode` (POSIX); nothing on Windows, which has no modes.
[[nodiscard]] Status SetMode(const Handle& file, const std::filesystem::path& path, Mode mode);
// Starts writing back a range of the file, not waiting (Linux); nothing
// where the OS has no such call. A hint: failures are ignored.
void StartWriteback(const Handle& file, std::int64_t offset, std::int64_t length);
// An exclusive lock on the file without waiting, owned by this open of it:
// another open, in this process or another, is refused. It ends when the
// file is closed.
[[nodiscard]] Status TryLock(const Handle& file, const std::filesystem::path& path);
// Closes the file (a closed one again is nothing) with the OS's close error.
[[nodiscard]] Status Close(Handle& file, const std::filesystem::path& path);
// Whether SyncVolume can flush a volume for this process: POSIX (syncfs),
// but not Windows, where only an administrator may flush a volume; BatchSync
// flushes each file there instead.
bool CanSyncVolume();
// Flushes what was written on the volume of `directory` to stable storage.
[[nodiscard]] Status SyncVolume(const std::filesystem::path& directory);

// --- File system (fs.cc) ---
//
// The steps that only look check their path themselves, as CheckPath would,
// and each does what the public call of its name promises.

// Windows has no permission bits: `mode` is 0 there.
[[nodiscard]] std::expected<FileInfo, Error> Stat(const std::filesystem::path& path, FollowLinks follow);
// The entries in the order the OS gives them; fs.cc sorts them.
Listing ListDirectory(const std::filesystem::path& path);
// POSIX walks the path as the kernel does; Windows asks the volume for the
// final name of the part that exists.
[[nodiscard]] std::expected<std::filesystem::path, Error> ResolvePath(const std::filesystem::path& path);
[[nodiscard]] std::expected<std::string, Error> NativePathText(std::string_view op, const std::filesystem::path& path);
[[nodiscard]] std::expected<std::uint64_t, Error> AvailableBytes(const std::filesystem::path& path);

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

// --- Processes (process.cc) ---

// The process-wide settings SetUpProcess promises.
void SetUpProcess();
// The largest number the OS gives a process.
extern const std::int64_t kLargestProcessId;
// Whether the process `pid` (1 to kLargestProcessId) runs, as ProcessExists
// promises: an ended one not yet reaped does not.
bool ProcessRuns(std::int64_t pid);
// The ID of the calling process.
std::int64_t CurrentProcessId();
// A process just started: its ID, and on Windows its handle (none when detached).
struct Started {
  std::int64_t pid = 0;
  Handle process;
};
// Whether a started process stays the caller's child or is let go.
enum class Detach { kNo, kYes };
// Starts a process as Child::Start (kNo) or StartDetached (kYes, in a session
// of its own) promise; `argv` is not empty and holds no NUL.
[[nodiscard]] std::expected<Started, Error> StartProcess(const std::vector<std::string>& argv,
                                                         const StartOptions& options, Detach detach);
// How the child `pid` (`process` on Windows) ended, reaping it; nothing while
// it runs unless `block`, which waits for its end.
enum class Block { kNo, kYes };
[[nodiscard]] std::expected<std::optional<ExitStatus>, Error> WaitProcess(std::int64_t pid, const Handle& process,
                                                                          Block block);
// Waits for the child's end, leaving it unreaped.
void WaitProcessEnded(std::int64_t pid, const Handle& process);
// Ends the child at once.
void KillProcess(std::int64_t pid, const Handle& process);

// Whether a process runs a program file below `directory` (resolved, in
// normal form), as ProcessRunsFrom promises (programs.cc).
bool ProcessRunsUnder(const std::filesystem::path& directory);

// --- Signals (signals.cc) ---

// Starts turning the OS's interrupt and terminate requests into calls of
// `cancel`, as SignalListener::Start promises; nothing when it cannot.
std::unique_ptr<SignalListener> ListenForSignals(CancelFunc cancel);

// --- The process's surroundings (system.cc) ---

// The value of `name`, every character of it (Windows reads the wide
// environment); nothing when unset.
std::optional<std::string> GetEnvironment(const char* name);
// Each OS's own place, as the public calls of these names say.
[[nodiscard]] std::expected<std::filesystem::path, Error> UserConfigDirectory();
[[nodiscard]] std::expected<std::filesystem::path, Error> TemporaryDirectory();
// Linux reads /proc/self/cmdline; Windows splits the wide command line.
[[nodiscard]] std::expected<std::vector<std::string>, Error> ProcessArguments();
// Fills all of `out` from the cryptographic random source, or fails with
// what the source said.
[[nodiscard]] Status RandomBytes(std::span<std::byte> out);
// Writes all of `text` to standard error, as far as it goes.
void WriteError(std::string_view text);
// Whether standard error is a terminal (a console on Windows).
bool ErrorIsTerminal();

}  // namespace updater::platform::os

#endif  // UPDATER_INTERNAL_PLATFORM_OS_H_
