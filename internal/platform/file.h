#ifndef UPDATER_INTERNAL_PLATFORM_FILE_H_
#define UPDATER_INTERNAL_PLATFORM_FILE_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/handle.h"
#include "internal/platform/mode.h"

namespace updater::platform {

// The one owner of an open file. Move-only; the destructor closes a file that
// was not closed explicitly, ignoring the result. Errors carry the operation,
// the path and the OS text ("write /x/.record-1: No space left on device").
class File {
 public:
  File() = default;
  File(File&& other) noexcept = default;
  File& operator=(File&& other) noexcept = default;  // closes the file held before
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // A new file that must not exist yet, write-only, created with exactly
  // `mode` whatever the process umask.
  [[nodiscard]] static std::expected<File, Error> CreateExclusive(const std::filesystem::path& path, Mode mode);
  // Creates or empties `path` for writing (mode `mode` when created).
  [[nodiscard]] static std::expected<File, Error> CreateTruncate(const std::filesystem::path& path, Mode mode);
  // Opens an existing file for reading.
  [[nodiscard]] static std::expected<File, Error> OpenRead(const std::filesystem::path& path);
  // Opens an existing regular file for reading, for files that another
  // program may have replaced: the open never waits (as it would for a pipe
  // without a writer) and a final link is not followed. Anything but a
  // regular file fails ("open <path>: not a regular file").
  [[nodiscard]] static std::expected<File, Error> OpenRegular(const std::filesystem::path& path);
  // Opens `path` for reading and writing, creating it with `mode` when missing;
  // never truncates.
  [[nodiscard]] static std::expected<File, Error> OpenOrCreate(const std::filesystem::path& path, Mode mode);
  // OpenOrCreate for a file no one else may reach through it: never through
  // a final link, and only a regular file with this one name. Anything else
  // (a link, a junction, a directory, a file with other hard links) fails
  // ("open <path>: not a regular file with one name") and is left as it is.
  [[nodiscard]] static std::expected<File, Error> OpenOrCreateSole(const std::filesystem::path& path, Mode mode);

  // Opens `path` for appending, creating it with `mode` when missing: each
  // write goes to the end of the file, whatever another process appended.
  [[nodiscard]] static std::expected<File, Error> OpenAppend(const std::filesystem::path& path, Mode mode);

  bool is_open() const { return handle_.valid(); }
  const std::filesystem::path& path() const { return path_; }

  // Writes all of `data`, retrying short writes and interruptions.
  [[nodiscard]] Status Write(std::span<const std::byte> data);
  // Writes all of `data` in one write call where the OS takes it whole (an
  // appended line arrives whole or not at all, short of a crash), outside
  // any fault plan: for the diagnostic log, whose failures change nothing.
  [[nodiscard]] Status Append(std::span<const std::byte> data);
  // Reads up to data.size() bytes; 0 means end of file.
  [[nodiscard]] std::expected<std::size_t, Error> Read(std::span<std::byte> data);
  // Reads up to data.size() bytes at `offset`, wherever the position is;
  // 0 at or past the end. The position afterwards is unsaid.
  [[nodiscard]] std::expected<std::size_t, Error> ReadAt(std::int64_t offset, std::span<std::byte> data);
  // Gives an existing file `mode` (a file created earlier by someone else).
  [[nodiscard]] Status SetMode(Mode mode);
  // Cuts the file to `length` bytes (never longer than it is) and moves the
  // position there, so the next write goes on from that point.
  [[nodiscard]] Status Truncate(std::int64_t length);
  // Flushes data and metadata to stable storage (FlushFileBuffers on Windows).
  [[nodiscard]] Status Sync();
  // Starts writing back the `length` bytes at `offset` without waiting, so a
  // later Sync has less to do; a hint whose failure is ignored.
  void StartWriteback(std::int64_t offset, std::int64_t length);
  // Takes an exclusive lock without waiting. It excludes other processes and
  // other opens of the same file in this process, and ends when the file is
  // closed or the process ends. Fails with the OS error when not granted.
  [[nodiscard]] Status TryLock();
  // Closes the file and returns the close error; closing twice is a no-op.
  [[nodiscard]] Status Close();

 private:
  File(Handle handle, std::filesystem::path path) : handle_(std::move(handle)), path_(std::move(path)) {}

  Handle handle_;
  std::filesystem::path path_;
};

// Reads exactly out.size() bytes of `file` at `offset`; a file that ends
// before fails with `short_text`.
[[nodiscard]] Status ReadExact(File& file, std::uint64_t offset, std::span<std::byte> out, const char* short_text);

// The content of the regular file `path`, opened as OpenRegular opens it (no
// wait, no link followed, anything else refused), read up to `limit` + 1
// bytes and no further: a result longer than `limit` means a longer file.
[[nodiscard]] std::expected<std::string, Error> ReadRegularFile(const std::filesystem::path& path, std::size_t limit);

// Durability for many new files at once: an unpacked release. Each file is
// handed to Written once it is written in full, and Finish returns once those
// files, and what was made or renamed below `directory` meanwhile, are on
// stable storage. POSIX flushes the whole volume once in Finish (syncfs), far
// cheaper than a flush per file. Windows gives an unprivileged process no
// volume flush, so each file is flushed (FlushFileBuffers) and closed by a few
// threads beside the caller, which overlaps the device latency of many flushes
// instead of paying it once per file in turn, and Finish waits for them: NTFS
// logs the names in order, and the write-through replace of the record that
// names the release commits them. Nothing else runs on those threads.
class BatchSync {
 public:
  enum class Method {
    kVolume,    // one flush of the volume in Finish
    kEachFile,  // each file flushed and closed beside the caller
  };
  // The platform's method (kEachFile on Windows, kVolume elsewhere).
  explicit BatchSync(std::filesystem::path directory);
  BatchSync(std::filesystem::path directory, Method method);
  // Files not flushed yet are closed unflushed (the batch is abandoned), a
  // flush under way is waited for, and the threads are joined: no handle
  // outlives the batch.
  ~BatchSync();
  BatchSync(const BatchSync&) = delete;
  BatchSync& operator=(const BatchSync&) = delete;

  // Takes `file`, written in full, and closes it, here or (kEachFile) after
  // its flush beside the caller. The error is its close's, or the first
  // error of an earlier file's flush or close; after one, no file is flushed.
  [[nodiscard]] Status Written(File file);
  // Waits until every file handed over is flushed and closed, then flushes
  // the volume (kVolume). The first error of any file wins.
  [[nodiscard]] Status Finish();

 private:
  struct Flushers;

  std::filesystem::path directory_;
  Method method_;
  std::unique_ptr<Flushers> flushers_;  // started with the first file (kEachFile)
};

}  // namespace updater::platform

#endif  // UPDATER_INTERNAL_PLATFORM_FILE_H_
