#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/platform/handle.h"
#include "internal/platform/os.h"
#include "internal/platform/path.h"
#include "internal/platform/win32.h"

namespace updater::platform {

using win32::Narrow;
using win32::SystemError;
using win32::WidePath;

namespace {

// The one owner of a directory search.
class Search {
 public:
  explicit Search(HANDLE handle) : handle_(handle) {}
  ~Search() {
    if (handle_ != INVALID_HANDLE_VALUE) ::FindClose(handle_);
  }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// A reparse point (symbolic link or junction) counts as a link, as POSIX
// would see it; it is never entered.
FileType TypeOfAttributes(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return FileType::kSymlink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileType::kDirectory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return FileType::kOther;
  return FileType::kRegular;
}

// Where an entry of `parent` is (the path as given without one): Windows
// acts by path.
std::filesystem::path Where(const os::Directory* parent, const std::filesystem::path& name) {
  return parent == nullptr ? name : parent->path / name;
}

// The form without the extended-length prefix that GetFinalPathNameByHandleW
// and WidePath add: \\?\C:\a is C:\a, \\?\UNC\host\share is \\host\share.
std::wstring PlainForm(std::wstring_view text) {
  if (text.starts_with(LR"(\\?\UNC\)")) return L"\\\\" + std::wstring(text.substr(8));
  if (text.starts_with(LR"(\\?\)")) text.remove_prefix(4);
  return std::wstring(text);
}

// Where the separator after the volume is in an extended or device path, the
// root directory that no resolution walks above: \\?\C:\ or \\.\C:\, and
// \\?\UNC\host\share\.
std::size_t RootLength(std::wstring_view text) {
  if (!text.starts_with(LR"(\\?\UNC\)")) return text.find(L'\\', 4);
  const std::size_t host = text.find(L'\\', 8);
  return host == std::wstring_view::npos ? host : text.find(L'\\', host + 1);
}

}  // namespace

namespace os {

std::expected<FileInfo, Error> Stat(const std::filesystem::path& path, FollowLinks follow) {
  const char* op = follow == FollowLinks::kYes ? "stat" : "lstat";
  auto wide = WidePath(op, path);
  if (!wide) return Fail(wide.error());
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (follow == FollowLinks::kNo) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  const Handle handle(reinterpret_cast<std::intptr_t>(
      ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, flags, nullptr)));
  if (!handle.valid()) return Fail(SystemError(op, path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle.get()), &info) == 0) {
    return Fail(SystemError(op, path, ::GetLastError()));
  }
  DWORD attributes = info.dwFileAttributes;
  if (follow == FollowLinks::kYes) attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
  return FileInfo{.type = TypeOfAttributes(attributes),
                  .mode = 0,
                  .size = static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow),
                  .links = info.nNumberOfLinks};
}

Listing ListDirectory(const std::filesystem::path& path) {
  Listing listing;
  auto wide = WidePath("open", path);
  if (!wide) {
    listing.error = wide.error();
    return listing;
  }
  WIN32_FIND_DATAW found;
  const Search search(::FindFirstFileExW((*wide + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                         nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (search.get() == INVALID_HANDLE_VALUE) {
    listing.error = SystemError("open", path, ::GetLastError());
    return listing;
  }
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    listing.entries.push_back(DirEntry{.name = Narrow(name), .type = TypeOfAttributes(found.dwFileAttributes)});
  } while (::FindNextFileW(search.get(), &found) != 0);
  if (const DWORD code = ::GetLastError(); code != ERROR_NO_MORE_FILES) {
    listing.error = SystemError("readdir", path, code);
  }
  return listing;
}

// Resolves the very text the other calls hand the OS (WidePath), so that no
// spelling leads one way here and another way there. A plain form is first
// made whole as the OS makes it (GetFullPathNameW: working directory, drive
// letters, "." and "..", forward slashes, trailing dots and spaces); the
// \\?\ form is taken as written, as the OS takes it. Then the longest part
// that exists is opened and asked for its final name, which resolves links
// and junctions, short (8.3) names and letter case as the volume holds them;
// the rest, which does not exist yet, is appended as written.
std::expected<std::filesystem::path, Error> ResolvePath(const std::filesystem::path& path) {
  auto wide = WidePath("resolve", path);
  if (!wide) return Fail(wide.error());
  std::wstring existing = *wide;
  if (!existing.starts_with(LR"(\\?\)")) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
      const DWORD length = ::GetFullPathNameW(wide->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
      if (length == 0) return Fail(SystemError("resolve", path, ::GetLastError()));
      const bool fits = length < full.size();
      full.resize(length);  // without the NUL when it fit, else the size it needs
      if (fits) break;
    }
    // The extended form of the whole path names the same file, past MAX_PATH too.
    existing = full.starts_with(LR"(\\.\)") ? full
               : full.starts_with(LR"(\\)") ? LR"(\\?\UNC\)" + full.substr(2)
                                            : LR"(\\?\)" + full;
  }
  const std::wstring whole = existing;
  const std::size_t root = RootLength(existing);
  std::vector<std::wstring> missing;  // the elements that do not exist yet, the last first
  for (;;) {
    const Handle handle(reinterpret_cast<std::intptr_t>(
        ::CreateFileW(existing.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
    if (handle.valid()) {
      std::wstring final(MAX_PATH, L'\0');
      for (;;) {
        const DWORD length =
            ::GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(handle.get()), final.data(),
                                        static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return Fail(SystemError("resolve", path, ::GetLastError()));
        const bool fits = length < final.size();
        final.resize(length);
        if (fits) break;
      }
      std::filesystem::path resolved = PathFromText(Narrow(PlainForm(final)));
      for (auto element = missing.rbegin(); element != missing.rend(); ++element) {
        resolved /= PathFromText(Narrow(*element));
      }
      return resolved;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      return Fail(SystemError("resolve", path, error));
    }
    // Up one element, down to the volume's root directory ("C:\\" whole).
    if (root == std::wstring::npos || existing.size() <= root + 1) {
      return PathFromText(Narrow(PlainForm(whole)));  // not even the volume exists
    }
    while (existing.size() > root + 1 && existing.ends_with(L'\\')) existing.pop_back();
    const std::size_t separator = existing.rfind(L'\\');
    missing.push_back(existing.substr(separator + 1));
    existing.resize(separator == root ? separator + 1 : separator);
  }
}

// The extended form that every wide call of this layer is handed.
std::expected<std::string, Error> NativePathText(std::string_view op, const std::filesystem::path& path) {
  auto wide = WidePath(op, path);
  if (!wide) return Fail(wide.error());
  return Narrow(*wide);
}

// The bytes available to the caller, which quotas may make fewer than the free bytes.
std::expected<std::uint64_t, Error> AvailableBytes(const std::filesystem::path& path) {
  auto wide = WidePath("free space", path);
  if (!wide) return Fail(wide.error());
  ULARGE_INTEGER available;
  // A directory path given with a final separator is what every volume kind accepts.
  if (::GetDiskFreeSpaceExW((*wide + L"\\").c_str(), &available, nullptr, nullptr) == 0) {
    return Fail(SystemError("free space", path, ::GetLastError()));
  }
  return available.QuadPart;
}

Error NotADirectory(std::string_view op, const std::filesystem::path& path) {
  return SystemError(op, path, ERROR_DIRECTORY);
}

Status MakeDirectory(const std::filesystem::path& path, Mode, bool* taken) {
  auto wide = WidePath("mkdir", path);
  if (!wide) return Fail(wide.error());
  if (::CreateDirectoryW(wide->c_str(), nullptr) != 0) return {};
  const DWORD code = ::GetLastError();
  *taken = code == ERROR_ALREADY_EXISTS;
  return Fail(SystemError("mkdir", path, code));
}

Status Remove(const std::filesystem::path& path) {
  auto wide = WidePath("remove", path);
  if (!wide) return Fail(wide.error());
  if (::DeleteFileW(wide->c_str()) != 0) return {};
  DWORD code = ::GetLastError();
  if (::RemoveDirectoryW(wide->c_str()) != 0) return {};
  // DeleteFileW's error speaks for a file; RemoveDirectoryW's for anything that is a directory.
  if (const DWORD directory_code = ::GetLastError(); directory_code != ERROR_DIRECTORY) code = directory_code;
  return Fail(SystemError("remove", path, code));
}

// Replaces an existing file, as rename(2) does; write-through returns only
// once the move is on disk, so SyncDirectoryOf has nothing left to do.
// Windows refuses to replace a file that another process holds open, even
// one that shares delete access: a reader of a record (the game polling its
// status file, the updater reading a receipt) holds it for a moment, so a
// durable replace, which is how records are put in place, tries again for a
// bounded time while the refusal is a sharing violation or access denied.
Status Rename(const std::filesystem::path& from, const std::filesystem::path& to, Durable durable) {
  auto wide_from = WidePath("rename", from);
  if (!wide_from) return Fail(wide_from.error());
  auto wide_to = WidePath("rename", to);
  if (!wide_to) return Fail(wide_to.error());
  DWORD flags = MOVEFILE_REPLACE_EXISTING;
  if (durable == Durable::kYes) flags |= MOVEFILE_WRITE_THROUGH;
  constexpr int kAttempts = 100;  // 10 ms apart: about one second
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(wide_from->c_str(), wide_to->c_str(), flags) != 0) return {};
    const DWORD code = ::GetLastError();
    const bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
    if (durable == Durable::kNo || !held || attempt == kAttempts) {
      return Fail(SystemError("rename", PathFromText(PathText(from) + " " + PathText(to)), code));
    }
    ::Sleep(10);
  }
}

Status SyncDirectoryOf(const std::filesystem::path&) { return {}; }

// A reparse point (symbolic link or junction) is removed itself: a directory
// link with RemoveDirectoryW, which never touches its target.
std::expected<Removal, Error> RemoveUnlessDirectory(const Directory* parent, const std::filesystem::path& name) {
  const std::filesystem::path path = Where(parent, name);
  auto wide = WidePath("remove", path);
  if (!wide) return Fail(wide.error());
  const DWORD attributes = ::GetFileAttributesW(wide->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Removal::kRemoved;
    return Fail(SystemError("remove", path, code));
  }
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (directory && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return Removal::kDirectory;
  const BOOL removed = directory ? ::RemoveDirectoryW(wide->c_str()) : ::DeleteFileW(wide->c_str());
  if (removed != 0) return Removal::kRemoved;
  const DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Removal::kRemoved;
  return Fail(SystemError("remove", path, code));
}

// Windows acts by path; the listing below does not follow a reparse point.
std::expected<std::optional<Directory>, Error> OpenDirectory(const Directory* parent,
                                                             const std::filesystem::path& name) {
  return Directory{.handle = Handle(), .path = Where(parent, name)};
}

Names ListNames(const Directory& directory) {
  Listing listing = platform::ListDirectory(directory.path);
  Names names{.names = {}, .error = std::move(listing.error)};
  for (DirEntry& entry : listing.entries) names.names.push_back(std::move(entry.name));
  return names;
}

Status RemoveEmptyDirectory(const Directory* parent, const std::filesystem::path& name) {
  const std::filesystem::path path = Where(parent, name);
  auto wide = WidePath("remove", path);
  if (!wide) return Fail(wide.error());
  if (::RemoveDirectoryW(wide->c_str()) != 0) return {};
  const DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
  return Fail(SystemError("remove", path, code));
}

}  // namespace os
}  // namespace updater::platform
