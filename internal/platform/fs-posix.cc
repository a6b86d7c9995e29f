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

#include "internal/platform/errno-posix.h"
#include "internal/platform/fault_injection.h"
#include "internal/platform/fs.h"
#include "internal/platform/handle.h"
#include "internal/platform/system.h"

namespace updater::platform {

using posix::CheckPath;
using posix::ErrnoError;
using posix::PermissionBits;

namespace {

// Draws for MakeUniqueDirectory before it gives up; with 2^32 names a clash
// run this long means something else is wrong.
constexpr int kUniqueNameAttempts = 10000;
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

// `path` without trailing separators ("a/b/" names the same directory as "a/b").
std::filesystem::path WithoutTrailingSeparators(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// mkdir, then chmod: mkdir's mode is cut by the umask, and the result must be exact.
// Returns the errno, or 0.
int MakeDirectoryErrno(const std::filesystem::path& path, Mode mode) {
  const mode_t bits = PermissionBits(mode);
  if (fault::Fails(fault::Kind::kMakeDirectory) || ::mkdir(path.c_str(), bits) != 0) return errno;
  if (::chmod(path.c_str(), bits) != 0) {
    const int saved = errno;
    ::rmdir(path.c_str());
    return saved;
  }
  return 0;
}

// Removes everything inside the open directory `dir_fd`, never following a
// link: entries are removed by name relative to the directory, and a
// subdirectory is entered only through O_NOFOLLOW. Keeps the first error and
// goes on with the rest. `path` only names things in errors.
void RemoveContents(int dir_fd, const std::filesystem::path& path, std::optional<Error>& first) {
  auto note = [&](const char* op, const std::filesystem::path& where, int error_number) {
    if (!first) first = ErrnoError(op, where, error_number);
  };
  // Read all names before removing any, so removal cannot disturb the listing.
  std::vector<std::string> names;
  {
    Handle list_fd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!list_fd.valid()) return note("open", path, errno);
    const DirectoryStream stream(::fdopendir(Fd(list_fd)));
    DIR* dir = stream.get();
    if (dir == nullptr) return note("open", path, errno);
    (void)list_fd.release();  // the stream owns it now
    ::rewinddir(dir);
    for (;;) {
      errno = 0;
      const struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) note("readdir", path, errno);
        break;
      }
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  for (const std::string& name : names) {
    const std::filesystem::path child = path / name;
    if (fault::Fails(fault::Kind::kRemove)) {
      note("unlink", child, errno);
      continue;
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    const int unlink_error = errno;
    if (unlink_error != EISDIR && unlink_error != EPERM) {
      note("unlink", child, unlink_error);
      continue;
    }
    const Handle child_fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child_fd.valid()) {
      // Not a directory after all: the unlink error is the one that counts.
      if (errno == ENOTDIR || errno == ELOOP) {
        note("unlink", child, unlink_error);
      } else if (errno != ENOENT) {
        note("open", child, errno);
      }
      continue;
    }
    RemoveContents(Fd(child_fd), child, first);
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note("remove", child, errno);
  }
}

}  // namespace

std::expected<FileInfo, Error> Stat(const std::filesystem::path& path, FollowLinks follow) {
  const char* op = follow == FollowLinks::kYes ? "stat" : "lstat";
  if (auto ok = CheckPath(op, path); !ok) return Fail(ok.error());
  struct stat st;
  const int rc = follow == FollowLinks::kYes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Fail(ErrnoError(op, path, errno));
  return FileInfo{.type = TypeOfMode(st.st_mode),
                  .mode = static_cast<unsigned>(st.st_mode & 0777),
                  .size = static_cast<std::int64_t>(st.st_size)};
}

bool Exists(const std::filesystem::path& path) { return Stat(path, FollowLinks::kNo).has_value(); }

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
  // std::string compares through char_traits<char>, which orders bytes as unsigned.
  std::ranges::sort(listing.entries, {}, &DirEntry::name);
  return listing;
}

Status MakeDirectory(const std::filesystem::path& path, Mode mode) {
  if (auto ok = CheckPath("mkdir", path); !ok) return ok;
  if (const int err = MakeDirectoryErrno(path, mode); err != 0) return Fail(ErrnoError("mkdir", path, err));
  return {};
}

Status MakeDirectories(const std::filesystem::path& path, Mode mode) {
  if (auto ok = CheckPath("mkdir", path); !ok) return ok;
  const std::filesystem::path target = WithoutTrailingSeparators(path);
  if (auto info = Stat(target, FollowLinks::kYes); info) {
    if (info->type == FileType::kDirectory) return {};
    return Fail(ErrnoError("mkdir", target, ENOTDIR));
  }
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty() && parent != target) {
    if (auto ok = MakeDirectories(parent, mode); !ok) return ok;
  }
  const int err = MakeDirectoryErrno(target, mode);
  if (err == 0) return {};
  // Made by someone else meanwhile: as good as made here.
  if (err == EEXIST) {
    if (auto info = Stat(target, FollowLinks::kYes); info && info->type == FileType::kDirectory) return {};
  }
  return Fail(ErrnoError("mkdir", target, err));
}

std::expected<std::filesystem::path, Error> MakeUniqueDirectory(const std::filesystem::path& parent,
                                                                std::string_view prefix, Mode mode) {
  std::filesystem::path candidate;
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    candidate = parent / (std::string(prefix) + std::to_string(RandomUint32()));
    if (auto ok = CheckPath("mkdir", candidate); !ok) return Fail(ok.error());
    const int err = MakeDirectoryErrno(candidate, mode);
    if (err == 0) return candidate;
    if (err != EEXIST) return Fail(ErrnoError("mkdir", candidate, err));
  }
  return Fail(ErrnoError("mkdir", candidate, EEXIST));
}

Status Remove(const std::filesystem::path& path) {
  if (auto ok = CheckPath("remove", path); !ok) return ok;
  if (fault::Fails(fault::Kind::kRemove)) return Fail(ErrnoError("remove", path, errno));
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // unlink's error speaks for a file; rmdir's for anything that is a directory.
  if (errno != ENOTDIR) err = errno;
  return Fail(ErrnoError("remove", path, err));
}

Status RemoveAll(const std::filesystem::path& path) {
  if (auto ok = CheckPath("remove", path); !ok) return ok;
  if (fault::Fails(fault::Kind::kRemove)) return Fail(ErrnoError("remove", path, errno));
  // A file or a link goes with one unlink; a link's target is never touched.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  const int unlink_error = errno;
  if (unlink_error != EISDIR && unlink_error != EPERM) return Fail(ErrnoError("unlink", path, unlink_error));
  const Handle dir_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd.valid()) {
    if (errno == ENOENT) return {};
    if (errno == ENOTDIR || errno == ELOOP) return Fail(ErrnoError("unlink", path, unlink_error));
    return Fail(ErrnoError("open", path, errno));
  }
  std::optional<Error> first;
  RemoveContents(Fd(dir_fd), path, first);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !first) first = ErrnoError("remove", path, errno);
  if (first) return Fail(*first);
  return {};
}

Status Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto ok = CheckPath("rename", from); !ok) return ok;
  if (auto ok = CheckPath("rename", to); !ok) return ok;
  if (fault::Fails(fault::Kind::kRename) || ::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(ErrnoError("rename", from.native() + " " + to.native(), errno));
  }
  return {};
}

// rename is atomic for readers; the fsync of the target's directory makes the
// new name durable, so after a crash the target holds the old or the new file.
Status Replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto ok = Rename(from, to); !ok) return ok;
  const std::filesystem::path directory = DirectoryOf(to);
  const Handle dir_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return Fail(ErrnoError("open", directory, errno));
  if (fault::Fails(fault::Kind::kDirectorySync) || ::fsync(Fd(dir_fd)) != 0) return Fail(ErrnoError("sync", directory, errno));
  return {};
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

// f_bavail, not f_bfree: blocks reserved for the superuser are not ours to use.
std::expected<std::uint64_t, Error> AvailableBytes(const std::filesystem::path& path) {
  if (auto ok = CheckPath("statvfs", path); !ok) return Fail(ok.error());
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return Fail(ErrnoError("statvfs", path, errno));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace updater::platform
