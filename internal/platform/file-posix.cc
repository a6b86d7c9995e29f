#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/errno-posix.h"
#include "internal/platform/fault_injection.h"
#include "internal/platform/file.h"

namespace updater::platform {

using posix::CheckPath;
using posix::ErrnoError;

namespace {

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  if ((flags & O_CREAT) != 0 && fault::Fails(fault::Kind::kCreate)) return -1;
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

enum class Truncate { kYes, kNo };

// Opens `path` for writing, creating it when missing. Only a file this call
// created gets `mode`, set exactly whatever the umask; an existing file keeps
// its mode. Creating exclusively first is how we know which case we are in.
int OpenCreating(const char* path, int access, Truncate truncate, mode_t mode, bool* created) {
  for (;;) {
    int fd = OpenRetrying(path, access | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      *created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = OpenRetrying(path, access | (truncate == Truncate::kYes ? O_TRUNC : 0));
    if (fd >= 0 || errno != ENOENT) {
      *created = false;
      return fd;
    }
    // Removed between the two opens: try to create it again.
  }
}

// A file created here must end up with exactly `mode`; when that cannot be
// set, the half-made file is closed and removed so no file with a wider mode stays.
Status SetCreatedMode(int fd, bool created, const std::filesystem::path& path, unsigned mode) {
  if (!created || ::fchmod(fd, mode) == 0) return {};
  const int saved = errno;
  ::close(fd);
  ::unlink(path.c_str());
  return Fail(ErrnoError("chmod", path, saved));
}

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

std::expected<File, Error> File::CreateExclusive(const std::filesystem::path& path, unsigned mode) {
  if (auto ok = CheckPath("open", path); !ok) return Fail(ok.error());
  const int fd = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  if (auto ok = SetCreatedMode(fd, true, path, mode); !ok) return Fail(ok.error());
  return File(fd, path);
}

std::expected<File, Error> File::CreateTruncate(const std::filesystem::path& path, unsigned mode) {
  if (auto ok = CheckPath("open", path); !ok) return Fail(ok.error());
  bool created = false;
  const int fd = OpenCreating(path.c_str(), O_WRONLY, Truncate::kYes, mode, &created);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  if (auto ok = SetCreatedMode(fd, created, path, mode); !ok) return Fail(ok.error());
  return File(fd, path);
}

std::expected<File, Error> File::OpenRead(const std::filesystem::path& path) {
  if (auto ok = CheckPath("open", path); !ok) return Fail(ok.error());
  const int fd = OpenRetrying(path.c_str(), O_RDONLY);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  return File(fd, path);
}

std::expected<File, Error> File::OpenRegular(const std::filesystem::path& path) {
  if (auto ok = CheckPath("open", path); !ok) return Fail(ok.error());
  // O_NONBLOCK only matters for what is refused below; reads of a regular file never wait anyway.
  const int fd = OpenRetrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  File file(fd, path);
  struct stat info;
  if (::fstat(fd, &info) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return Fail("open " + path.native() + ": not a regular file");
  return file;
}

std::expected<File, Error> File::OpenOrCreate(const std::filesystem::path& path, unsigned mode) {
  if (auto ok = CheckPath("open", path); !ok) return Fail(ok.error());
  bool created = false;
  const int fd = OpenCreating(path.c_str(), O_RDWR, Truncate::kNo, mode, &created);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  if (auto ok = SetCreatedMode(fd, created, path, mode); !ok) return Fail(ok.error());
  return File(fd, path);
}

Status File::Write(std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = fault::Fails(fault::Kind::kWrite) ? -1 : ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path_, errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, Error> File::Read(std::span<std::byte> data) {
  for (;;) {
    const ssize_t n = ::read(fd_, data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("read", path_, errno));
  }
}

Status File::SetMode(unsigned mode) {
  if (::fchmod(fd_, mode) != 0) return Fail(ErrnoError("chmod", path_, errno));
  return {};
}

// fsync, not fdatasync: a new file's size and metadata must reach the disk too.
Status File::Sync() {
  if (fault::Fails(fault::Kind::kSync) || ::fsync(fd_) != 0) return Fail(ErrnoError("sync", path_, errno));
  return {};
}

void File::StartWriteback(std::int64_t offset, std::int64_t length) {
  (void)::sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE);
}

// flock, not fcntl: an fcntl lock does not exclude a second open in the same
// process and is dropped when any descriptor of the file closes. A flock lock
// belongs to this open file description, so a second open is refused too.
Status File::TryLock() {
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EINTR) return Fail(ErrnoError("lock", path_, errno));
  }
}

Status File::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  // On Linux the descriptor is gone even when close reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return Fail(ErrnoError("close", path_, errno));
  return {};
}

}  // namespace updater::platform
