#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/os.h"
#include "internal/platform/posix.h"

namespace updater::platform {

using posix::ErrnoError;
using posix::PermissionBits;

namespace {

Handle OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return Handle(fd);
}

enum class Truncate { kYes, kNo };

// Opens `path` for writing, creating it when missing. Only a file this call
// created gets `mode`, set exactly whatever the umask; an existing file keeps
// its mode. Creating exclusively first is how we know which case we are in.
Handle OpenCreating(const char* path, int access, Truncate truncate, mode_t mode, bool* created) {
  for (;;) {
    Handle fd = OpenRetrying(path, access | O_CREAT | O_EXCL, mode);
    if (fd.valid()) {
      *created = true;
      return fd;
    }
    if (errno != EEXIST) return fd;
    fd = OpenRetrying(path, access | (truncate == Truncate::kYes ? O_TRUNC : 0));
    if (fd.valid() || errno != ENOENT) {
      *created = false;
      return fd;
    }
    // Removed between the two opens: try to create it again.
  }
}

// A file created here must end up with exactly `mode`; when that cannot be
// set, the half-made file is closed and removed so no file with a wider mode stays.
std::expected<Handle, Error> Opened(Handle fd, bool created, const std::filesystem::path& path, Mode mode) {
  if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
  if (created && ::fchmod(static_cast<int>(fd.get()), PermissionBits(mode)) != 0) {
    const int saved = errno;
    (void)fd.Close();
    ::unlink(path.c_str());
    return Fail(ErrnoError("chmod", path, saved));
  }
  return fd;
}

int Fd(const Handle& handle) { return static_cast<int>(handle.get()); }

}  // namespace

namespace os {

Status CheckPath(std::string_view op, const std::filesystem::path& path) { return posix::CheckPath(op, path); }

std::expected<Handle, Error> OpenRead(const std::filesystem::path& path) {
  Handle fd = OpenRetrying(path.c_str(), O_RDONLY);
  if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
  return fd;
}

// O_NONBLOCK only matters for what IsRegularFile refuses; reads of a regular file never wait anyway.
std::expected<Handle, Error> OpenNoFollow(const std::filesystem::path& path) {
  Handle fd = OpenRetrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
  return fd;
}

std::expected<bool, Error> IsRegularFile(const Handle& file, const std::filesystem::path& path) {
  struct stat info;
  if (::fstat(Fd(file), &info) != 0) return Fail(ErrnoError("stat", path, errno));
  return S_ISREG(info.st_mode);
}

std::expected<std::uint64_t, Error> LinkCount(const Handle& file, const std::filesystem::path& path) {
  struct stat info;
  if (::fstat(Fd(file), &info) != 0) return Fail(ErrnoError("stat", path, errno));
  return static_cast<std::uint64_t>(info.st_nlink);
}

std::expected<Handle, Error> CreateExclusive(const std::filesystem::path& path, Mode mode) {
  return Opened(OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, PermissionBits(mode)), true, path, mode);
}

std::expected<Handle, Error> CreateTruncate(const std::filesystem::path& path, Mode mode) {
  bool created = false;
  Handle opened = OpenCreating(path.c_str(), O_WRONLY, Truncate::kYes, PermissionBits(mode), &created);
  return Opened(std::move(opened), created, path, mode);
}

std::expected<Handle, Error> OpenOrCreate(const std::filesystem::path& path, Mode mode) {
  bool created = false;
  Handle opened = OpenCreating(path.c_str(), O_RDWR, Truncate::kNo, PermissionBits(mode), &created);
  return Opened(std::move(opened), created, path, mode);
}

// O_NOFOLLOW also with O_CREAT | O_EXCL, which never follows anyway: a link
// there makes the creation fail, and the open that follows refuses it.
std::expected<Handle, Error> OpenOrCreateNoFollow(const std::filesystem::path& path, Mode mode) {
  bool created = false;
  Handle opened = OpenCreating(path.c_str(), O_RDWR | O_NOFOLLOW, Truncate::kNo, PermissionBits(mode), &created);
  return Opened(std::move(opened), created, path, mode);
}

std::expected<Handle, Error> OpenAppend(const std::filesystem::path& path, Mode mode) {
  bool created = false;
  Handle opened = OpenCreating(path.c_str(), O_WRONLY | O_APPEND, Truncate::kNo, PermissionBits(mode), &created);
  return Opened(std::move(opened), created, path, mode);
}

std::expected<std::size_t, Error> WriteSome(const Handle& file, const std::filesystem::path& path,
                                            std::span<const std::byte> data) {
  for (;;) {
    const ssize_t n = ::write(Fd(file), data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("write", path, errno));
  }
}

Status Truncate(const Handle& file, const std::filesystem::path& path, std::int64_t length) {
  int cut;
  do {
    cut = ::ftruncate(Fd(file), static_cast<off_t>(length));
  } while (cut != 0 && errno == EINTR);
  if (cut != 0) return Fail(ErrnoError("truncate", path, errno));
  if (::lseek(Fd(file), static_cast<off_t>(length), SEEK_SET) < 0) return Fail(ErrnoError("seek", path, errno));
  return {};
}

std::expected<std::size_t, Error> Read(const Handle& file, const std::filesystem::path& path,
                                       std::span<std::byte> data) {
  for (;;) {
    const ssize_t n = ::read(Fd(file), data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("read", path, errno));
  }
}

std::expected<std::size_t, Error> ReadAt(const Handle& file, const std::filesystem::path& path, std::int64_t offset,
                                         std::span<std::byte> data) {
  for (;;) {
    const ssize_t n = ::pread(Fd(file), data.data(), data.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("read", path, errno));
  }
}

// fsync, not fdatasync: a new file's size and metadata must reach the disk too.
Status Sync(const Handle& file, const std::filesystem::path& path) {
  if (::fsync(Fd(file)) != 0) return Fail(ErrnoError("sync", path, errno));
  return {};
}

Status SetMode(const Handle& file, const std::filesystem::path& path, Mode mode) {
  if (::fchmod(Fd(file), PermissionBits(mode)) != 0) return Fail(ErrnoError("chmod", path, errno));
  return {};
}

// flock, not fcntl: an fcntl lock does not exclude a second open in the same
// process and is dropped when any descriptor of the file closes. A flock lock
// belongs to this open file description, so a second open is refused too.
Status TryLock(const Handle& file, const std::filesystem::path& path) {
  for (;;) {
    if (::flock(Fd(file), LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EINTR) return Fail(ErrnoError("lock", path, errno));
  }
}

Status Close(Handle& file, const std::filesystem::path& path) {
  if (const int error_number = file.Close(); error_number != 0) return Fail(ErrnoError("close", path, error_number));
  return {};
}

}  // namespace os
}  // namespace updater::platform
