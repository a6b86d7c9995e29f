#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/platform/handle.h"
#include "internal/platform/os.h"
#include "internal/platform/path.h"
#include "internal/platform/posix.h"

namespace updater::platform {

using posix::ErrnoError;
using posix::PermissionBits;

namespace {

// Links followed in one path before giving up, as Linux does (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// The one owner of an open directory stream.
class DirectoryStream {
 public:
  explicit DirectoryStream(DIR* dir) : dir_(dir) {}
  ~DirectoryStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

int Fd(const Handle& handle) { return static_cast<int>(handle.get()); }

FileType TypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

FileType TypeOfDirent(int dir_fd, const struct dirent& entry) {
  switch (entry.d_type) {
    case DT_REG:
      return FileType::kRegular;
    case DT_DIR:
      return FileType::kDirectory;
    case DT_LNK:
      return FileType::kSymlink;
    case DT_UNKNOWN:
      break;
    default:
      return FileType::kOther;
  }
  // Some file systems do not fill d_type: ask for the entry itself.
  struct stat st;
  if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return FileType::kOther;
  return TypeOfMode(st.st_mode);
}

// The directory part of `path` as the OS resolves it: "." when it has none.
std::filesystem::path DirectoryOf(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// The descriptor entries of `parent` are named relative to: the working
// directory for the path as given.
int AtFd(const os::Directory* parent) { return parent == nullptr ? AT_FDCWD : Fd(parent->handle); }

std::filesystem::path Shown(const os::Directory* parent, const std::filesystem::path& name) {
  return parent == nullptr ? name : parent->path / name;
}

}  // namespace

namespace os {

std::expected<FileInfo, Error> Stat(const std::filesystem::path& path, FollowLinks follow) {
  const char* op = follow == FollowLinks::kYes ? "stat" : "lstat";
  if (auto ok = CheckPath(op, path); !ok) return Fail(ok.error());
  struct stat st;
  const int rc = follow == FollowLinks::kYes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Fail(ErrnoError(op, path, errno));
  return FileInfo{.type = TypeOfMode(st.st_mode),
                  .mode = static_cast<unsigned>(st.st_mode & 0777),
                  .size = static_cast<std::int64_t>(st.st_size),
                  .links = static_cast<std::uint64_t>(st.st_nlink)};
}

Listing ListDirectory(const std::filesystem::path& path) {
  Listing listing;
  if (auto ok = CheckPath("open", path); !ok) {
    listing.error = ok.error();
    return listing;
  }
  const DirectoryStream stream(::opendir(path.c_str()));  // glibc opens it with O_CLOEXEC
  DIR* dir = stream.get();
  if (dir == nullptr) {
    listing.error = ErrnoError("open", path, errno);
    return listing;
  }
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) listing.error = ErrnoError("readdir", path, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    listing.entries.push_back(DirEntry{.name = std::string(name), .type = TypeOfDirent(::dirfd(dir), *entry)});
  }
  return listing;
}

// Element by element, as the kernel walks a path, so that a link whose
// target does not exist yet is followed too: realpath would stop there.
std::expected<std::filesystem::path, Error> ResolvePath(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  if (auto ok = CheckPath("resolve", path); !ok) return Fail(ok.error());
  std::error_code code;
  const fs::path absolute = fs::absolute(path, code);
  if (code) return Fail(ErrnoError("resolve", path, code.value()));

  const fs::path relative = absolute.relative_path();
  std::vector<fs::path> pending(relative.begin(), relative.end());
  std::reverse(pending.begin(), pending.end());  // the next element last
  fs::path resolved = absolute.root_path();
  int links = 0;
  while (!pending.empty()) {
    const fs::path element = std::move(pending.back());
    pending.pop_back();
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    fs::path next = resolved / element;
    struct stat info;
    if (::lstat(next.c_str(), &info) != 0) {
      if (errno != ENOENT) return Fail(ErrnoError("resolve", path, errno));
      resolved = std::move(next);  // what does not exist yet is taken as written
      continue;
    }
    if (!S_ISLNK(info.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return Fail(ErrnoError("resolve", path, ELOOP));
    const fs::path target = fs::read_symlink(next, code);
    if (code) return Fail(ErrnoError("resolve", path, code.value()));
    if (target.is_absolute()) resolved = target.root_path();
    const fs::path rest = target.relative_path();
    for (auto it = rest.end(); it != rest.begin();) pending.push_back(*--it);
  }
  return resolved;
}

// POSIX takes every name as the bytes it is given.
std::expected<std::string, Error> NativePathText(std::string_view op, const std::filesystem::path& path) {
  if (auto ok = CheckPath(op, path); !ok) return Fail(ok.error());
  return PathText(path);
}

// f_bavail, not f_bfree: blocks reserved for the superuser are not ours to use.
std::expected<std::uint64_t, Error> AvailableBytes(const std::filesystem::path& path) {
  if (auto ok = CheckPath("statvfs", path); !ok) return Fail(ok.error());
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return Fail(ErrnoError("statvfs", path, errno));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Error NotADirectory(std::string_view op, const std::filesystem::path& path) { return ErrnoError(op, path, ENOTDIR); }

// mkdir, then chmod: mkdir's mode is cut by the umask, and the result must be exact.
Status MakeDirectory(const std::filesystem::path& path, Mode mode, bool* taken) {
  const mode_t bits = PermissionBits(mode);
  if (::mkdir(path.c_str(), bits) != 0) {
    *taken = errno == EEXIST;
    return Fail(ErrnoError("mkdir", path, errno));
  }
  if (::chmod(path.c_str(), bits) != 0) {
    const int saved = errno;
    ::rmdir(path.c_str());
    return Fail(ErrnoError("mkdir", path, saved));
  }
  return {};
}

Status Remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // unlink's error speaks for a file; rmdir's for anything that is a directory.
  if (errno != ENOTDIR) err = errno;
  return Fail(ErrnoError("remove", path, err));
}

// rename is atomic for readers but not durable by itself: see SyncDirectoryOf.
Status Rename(const std::filesystem::path& from, const std::filesystem::path& to, Durable) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Fail(ErrnoError("rename", from.native() + " " + to.native(), errno));
  return {};
}

Status SyncDirectoryOf(const std::filesystem::path& path) {
  const std::filesystem::path directory = DirectoryOf(path);
  const Handle dir_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return Fail(ErrnoError("open", directory, errno));
  if (::fsync(Fd(dir_fd)) != 0) return Fail(ErrnoError("sync", directory, errno));
  return {};
}

// unlink first: a file or a link goes in one call. Linux refuses a directory
// with EISDIR, POSIX allows EPERM; lstat tells a directory from a file unlink
// may not remove.
std::expected<Removal, Error> RemoveUnlessDirectory(const Directory* parent, const std::filesystem::path& name) {
  if (::unlinkat(AtFd(parent), name.c_str(), 0) == 0 || errno == ENOENT) return Removal::kRemoved;
  const int unlink_error = errno;
  if (unlink_error == EISDIR || unlink_error == EPERM) {
    struct stat st;
    if (::fstatat(AtFd(parent), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Removal::kRemoved;
    } else if (S_ISDIR(st.st_mode)) {
      return Removal::kDirectory;
    }
  }
  return Fail(ErrnoError("unlink", Shown(parent, name), unlink_error));
}

// O_NOFOLLOW: a directory swapped for a link since is refused, never entered.
std::expected<std::optional<Directory>, Error> OpenDirectory(const Directory* parent,
                                                             const std::filesystem::path& name) {
  Handle fd(::openat(AtFd(parent), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return Fail(ErrnoError("open", Shown(parent, name), errno));
  }
  return Directory{.handle = std::move(fd), .path = Shown(parent, name)};
}

Names ListNames(const Directory& directory) {
  Names listing;
  // A stream of its own, so the directory's descriptor stays usable.
  Handle list_fd(::fcntl(Fd(directory.handle), F_DUPFD_CLOEXEC, 0));
  if (!list_fd.valid()) {
    listing.error = ErrnoError("open", directory.path, errno);
    return listing;
  }
  const DirectoryStream stream(::fdopendir(Fd(list_fd)));
  DIR* dir = stream.get();
  if (dir == nullptr) {
    listing.error = ErrnoError("open", directory.path, errno);
    return listing;
  }
  (void)list_fd.release();  // the stream owns it now
  ::rewinddir(dir);
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) listing.error = ErrnoError("readdir", directory.path, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") listing.names.emplace_back(name);
  }
  return listing;
}

Status RemoveEmptyDirectory(const Directory* parent, const std::filesystem::path& name) {
  if (::unlinkat(AtFd(parent), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(ErrnoError("remove", Shown(parent, name), errno));
  }
  return {};
}

}  // namespace os
}  // namespace updater::platform
