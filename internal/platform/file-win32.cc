#include <windows.h>

#include <algorithm>

#include "internal/platform/os.h"
#include "internal/platform/win32.h"

namespace updater::platform {

using win32::SystemError;
using win32::WidePath;

namespace {

// Other opens may read, write, rename and delete the file meanwhile, as on
// POSIX: a record is replaced while a reader holds the old one open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Largest piece handed to one ReadFile or WriteFile, whose sizes are 32-bit.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

HANDLE Native(const Handle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }

// Windows has no execute bit, and the profile's default security already
// keeps what is created under AppData private to the user: every Mode
// creates a plain file with the security its directory gives.
std::expected<Handle, Error> Open(const std::filesystem::path& path, DWORD access, DWORD disposition,
                                  DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  auto wide = WidePath("open", path);
  if (!wide) return Fail(wide.error());
  Handle handle(reinterpret_cast<std::intptr_t>(
      ::CreateFileW(wide->c_str(), access, kShareAll, nullptr, disposition, flags, nullptr)));
  if (!handle.valid()) return Fail(SystemError("open", path, ::GetLastError()));
  return handle;
}

}  // namespace

namespace os {

Status CheckPath(std::string_view op, const std::filesystem::path& path) {
  if (auto wide = WidePath(op, path); !wide) return Fail(wide.error());
  return {};
}

std::expected<Handle, Error> OpenRead(const std::filesystem::path& path) {
  return Open(path, GENERIC_READ, OPEN_EXISTING);
}

// Backup semantics let a directory open too, so that it is refused with the
// same message as on POSIX; a reparse point (link) is opened itself, never
// followed. Windows has no FIFOs on disk, so the open cannot wait for a writer.
std::expected<Handle, Error> OpenNoFollow(const std::filesystem::path& path) {
  return Open(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
}

std::expected<bool, Error> IsRegularFile(const Handle& file, const std::filesystem::path& path) {
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(Native(file), &info) == 0) {
    return Fail(SystemError("stat", path, ::GetLastError()));
  }
  return ::GetFileType(Native(file)) == FILE_TYPE_DISK &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

std::expected<std::uint64_t, Error> LinkCount(const Handle& file, const std::filesystem::path& path) {
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(Native(file), &info) == 0) {
    return Fail(SystemError("stat", path, ::GetLastError()));
  }
  return info.nNumberOfLinks;
}

std::expected<Handle, Error> CreateExclusive(const std::filesystem::path& path, Mode) {
  return Open(path, GENERIC_WRITE, CREATE_NEW);
}

// OPEN_ALWAYS and an explicit truncation rather than CREATE_ALWAYS, which
// refuses a hidden or system file and resets the attributes of any other.
std::expected<Handle, Error> CreateTruncate(const std::filesystem::path& path, Mode) {
  auto handle = Open(path, GENERIC_WRITE, OPEN_ALWAYS);
  if (!handle) return Fail(handle.error());
  if (::SetEndOfFile(Native(*handle)) == 0) return Fail(SystemError("truncate", path, ::GetLastError()));
  return handle;
}

std::expected<Handle, Error> OpenOrCreate(const std::filesystem::path& path, Mode) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
}

// A reparse point (a symbolic link, a junction) is opened itself; a
// directory does not open without backup semantics.
std::expected<Handle, Error> OpenOrCreateNoFollow(const std::filesystem::path& path, Mode) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
}

// Append data access alone: every write goes to the end of the file, also
// when another process appends meanwhile.
std::expected<Handle, Error> OpenAppend(const std::filesystem::path& path, Mode) {
  return Open(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
}

std::expected<std::size_t, Error> Read(const Handle& file, const std::filesystem::path& path,
                                       std::span<std::byte> data) {
  const auto want = static_cast<DWORD>(std::min(data.size(), kMaxTransfer));
  DWORD read = 0;
  if (::ReadFile(Native(file), data.data(), want, &read, nullptr) == 0) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    return Fail(SystemError("read", path, code));
  }
  return static_cast<std::size_t>(read);
}

// A synchronous handle takes the offset from the OVERLAPPED and waits.
std::expected<std::size_t, Error> ReadAt(const Handle& file, const std::filesystem::path& path, std::int64_t offset,
                                         std::span<std::byte> data) {
  const auto want = static_cast<DWORD>(std::min(data.size(), kMaxTransfer));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD read = 0;
  if (::ReadFile(Native(file), data.data(), want, &read, &at) == 0) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    return Fail(SystemError("read", path, code));
  }
  return static_cast<std::size_t>(read);
}

std::expected<std::size_t, Error> WriteSome(const Handle& file, const std::filesystem::path& path,
                                            std::span<const std::byte> data) {
  const auto want = static_cast<DWORD>(std::min(data.size(), kMaxTransfer));
  DWORD written = 0;
  if (::WriteFile(Native(file), data.data(), want, &written, nullptr) == 0) {
    return Fail(SystemError("write", path, ::GetLastError()));
  }
  return static_cast<std::size_t>(written);
}

// The end of the file is wherever the position stands.
Status Truncate(const Handle& file, const std::filesystem::path& path, std::int64_t length) {
  LARGE_INTEGER at;
  at.QuadPart = length;
  if (::SetFilePointerEx(Native(file), at, nullptr, FILE_BEGIN) == 0) {
    return Fail(SystemError("seek", path, ::GetLastError()));
  }
  if (::SetEndOfFile(Native(file)) == 0) return Fail(SystemError("truncate", path, ::GetLastError()));
  return {};
}

Status Sync(const Handle& file, const std::filesystem::path& path) {
  if (::FlushFileBuffers(Native(file)) == 0) return Fail(SystemError("sync", path, ::GetLastError()));
  return {};
}

// See Open: no mode to set.
Status SetMode(const Handle&, const std::filesystem::path&, Mode) { return {}; }

// Windows writes back on its own schedule; FlushFileBuffers is the only lever.
void StartWriteback(const Handle&, std::int64_t, std::int64_t) {}

// One byte at offset 0, past the end of the empty lock file. A lock belongs
// to this handle: another handle, in this process or another, is refused.
Status TryLock(const Handle& file, const std::filesystem::path& path) {
  OVERLAPPED at{};
  if (::LockFileEx(Native(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) == 0) {
    return Fail(SystemError("lock", path, ::GetLastError()));
  }
  return {};
}

Status Close(Handle& file, const std::filesystem::path& path) {
  if (const int code = file.Close(); code != 0) return Fail(SystemError("close", path, static_cast<DWORD>(code)));
  return {};
}

bool CanSyncVolume() { return false; }

// Only reached by a BatchSync told to flush the volume, which Windows does not
// let an unprivileged process do.
Status SyncVolume(const std::filesystem::path& directory) {
  return Fail(SystemError("syncfs", directory, ERROR_ACCESS_DENIED));
}

}  // namespace os
}  // namespace updater::platform
