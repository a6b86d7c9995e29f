// The Win32 twin of game/system.h. Paths are converted from UTF-8 at each
// call and back, in the two helpers below only.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <random>
#include <utility>

#include "game/system.h"
#include "internal/base/scope_guard.h"

namespace updater_game::system {
namespace {

// Converts in two passes: the first call, without a buffer, gives the size and the second fills
// it. Empty text returns early because the API rejects a length of 0.
std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

Error SystemError(std::string_view call, std::string_view path, DWORD number) {
  std::string message(call);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  // FormatMessageA allocates the text itself and stores its address here, which is why the call
  // casts a pointer to this pointer; LocalFree releases it below.
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, number, 0,
      reinterpret_cast<char*>(&text), 0, nullptr);
  // System texts usually end in a full stop and a line break, which are cut; a number without a
  // text is given as digits.
  if (length > 0 && text != nullptr) {
    std::string_view view(text, length);
    while (!view.empty() && (view.back() == '\n' || view.back() == '\r' || view.back() == '.')) view.remove_suffix(1);
    message += view;
  } else {
    message += "error " + std::to_string(number);
  }
  LocalFree(text);
  return {UPDATER_GAME_ERROR_SYSTEM, std::move(message)};
}

// The one owner of a HANDLE; both null and INVALID_HANDLE_VALUE mean none.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() { Close(); }
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  bool Close() {
    if (!valid()) return true;
    // The member is cleared before the result is known, so that the destructor does not close the
    // handle a second time.
    return CloseHandle(std::exchange(handle_, nullptr)) != 0;
  }

 private:
  HANDLE handle_;
};

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

// One argument quoted so that CommandLineToArgvW gives it back unchanged:
// backslashes double only before a quote or the closing quote.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  // An empty argument must be quoted, or it would vanish from the line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // The reader halves backslashes before a quote and takes an odd one left over as escaping it.
    // So a\"b, with one backslash, gets 1 * 2 + 1 = 3 before the quote; before other characters
    // the run is written as it is.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // Here the run meets the closing quote: doubled, it is even and the quote still closes.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The caller owns the HANDLE returned and must close it. argv must not be empty.
Expected<HANDLE> Spawn(const std::vector<std::string>& argv, DWORD flags) {
  const std::wstring program = Wide(argv[0]);
  std::wstring line;
  for (const auto& argument : argv) {
    if (!line.empty()) line += L' ';
    AppendQuoted(line, Wide(argument));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No handle is inherited and no console or window is made: the updater is windowless.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | flags, nullptr,
                      nullptr, &startup, &info)) {
    const DWORD number = GetLastError();
    if (number == ERROR_FILE_NOT_FOUND || number == ERROR_PATH_NOT_FOUND) {
      return std::unexpected(Error{UPDATER_GAME_ERROR_NO_UPDATER, "updater executable not found: " + argv[0]});
    }
    return std::unexpected(SystemError("start", argv[0], number));
  }
  CloseHandle(info.hThread);
  return info.hProcess;
}

}  // namespace

std::int64_t CurrentProcessId() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

Expected<std::vector<std::string>> ProcessArguments() {
  // The wide command line keeps every character; main()'s argv is in the ANSI code page.
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::unexpected(SystemError("CommandLineToArgvW", "", GetLastError()));
  updater::ScopeGuard free_arguments([&] { LocalFree(wide); });
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(Utf8(wide[i]));
  return arguments;
}

// Writes a temporary file beside the target and moves it over the target once its bytes are
// flushed, so that a reader finds the old contents or the new, not a part. The same directory
// keeps the move within one volume, where it is a rename.
Status WriteAtomically(const std::string& path, std::string_view bytes) {
  const std::string directory = DirectoryOf(path);
  std::random_device random;
  std::string temporary;
  Handle file;
  for (int attempt = 0; !file.valid(); ++attempt) {
    temporary = directory + "\\.receipt-" + std::to_string(random());
    // CREATE_NEW fails if the name exists, so no other file is overwritten; the share mode 0 keeps
    // others from opening it until it is closed.
    file = Handle(CreateFileW(Wide(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      const DWORD number = GetLastError();
      // Only a name already taken is worth another random one. attempt counts from 0, so 101 names
      // are tried at most.
      if (number != ERROR_FILE_EXISTS || attempt == 100) return std::unexpected(SystemError("create", temporary, number));
    }
  }
  updater::ScopeGuard remove_temporary([&] { DeleteFileW(Wide(temporary).c_str()); });
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit count. The cap of 1 GiB keeps the cast from cutting a larger size,
    // so 3 GiB goes out in three or more writes.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) {
      return std::unexpected(SystemError("write", temporary, GetLastError()));
    }
    bytes.remove_prefix(written);
  }
  if (!FlushFileBuffers(file.get())) return std::unexpected(SystemError("flush", temporary, GetLastError()));
  // The file was opened without sharing, so it must be closed before it can be moved.
  if (!file.Close()) return std::unexpected(SystemError("close", temporary, GetLastError()));
  // The updater opens the receipt every 100 ms to read it, and a replace that
  // meets its open handle is refused: try again over a little more than that.
  DWORD number = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (MoveFileExW(Wide(temporary).c_str(), Wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      remove_temporary.disarm();
      return {};
    }
    number = GetLastError();
    // Other errors are not waited out. With 20 tries and 10 ms after each, the loop sleeps about
    // 200 ms before it gives up.
    if (number != ERROR_ACCESS_DENIED && number != ERROR_SHARING_VIOLATION) break;
    Sleep(10);
  }
  return std::unexpected(SystemError("replace", path, number));
}

Expected<std::string> MakePrivateDirectory() {
  // The user's own temporary directory (under the profile) is private to the user.
  wchar_t base[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, base);
  // A length above MAX_PATH is the size that would be needed, and base then holds no path.
  if (length == 0 || length > MAX_PATH) return std::unexpected(SystemError("GetTempPathW", "", GetLastError()));
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    // GetTempPathW ends its path with a backslash, so none is added.
    const std::string path = Utf8(std::wstring_view(base, length)) + "updater-game-" + std::to_string(random());
    if (CreateDirectoryW(Wide(path).c_str(), nullptr)) return path;
    const DWORD number = GetLastError();
    if (number != ERROR_ALREADY_EXISTS || attempt == 100) return std::unexpected(SystemError("create", path, number));
  }
}

Process::~Process() {
  if (native_ == 0) return;
  // Kill needs the handle, so it comes before CloseHandle; it does nothing if Poll has recorded
  // the exit, but the handle is closed all the same.
  Kill();
  CloseHandle(reinterpret_cast<HANDLE>(native_));
}

// The source is left with 0 and no exit, so its destructor does nothing. A plain move of the
// optional would leave it engaged.
Process::Process(Process&& other) noexcept
    : native_(std::exchange(other.native_, 0)), exit_(std::exchange(other.exit_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // old takes over the present child and, at the end of this block, kills it if no exit is
    // recorded and closes its handle.
    Process old(std::move(*this));
    native_ = std::exchange(other.native_, 0);
    exit_ = std::exchange(other.exit_, std::nullopt);
  }
  return *this;
}

Expected<Process> Process::Start(const std::vector<std::string>& argv) {
  auto handle = Spawn(argv, 0);
  if (!handle) return std::unexpected(handle.error());
  Process process;
  process.native_ = reinterpret_cast<std::intptr_t>(*handle);
  return process;
}

Status Process::StartDetached(const std::vector<std::string>& argv) {
  auto handle = Spawn(argv, CREATE_NEW_PROCESS_GROUP);
  if (!handle) return std::unexpected(handle.error());
  // This gives up our handle only; the updater runs on.
  CloseHandle(*handle);
  return {};
}

Expected<std::optional<Exit>> Process::Poll() {
  // A recorded exit is final and returned without asking the system again; a Process without a
  // child gives no exit.
  if (exit_ || native_ == 0) return exit_;
  const HANDLE handle = reinterpret_cast<HANDLE>(native_);
  const DWORD waited = WaitForSingleObject(handle, 0);
  if (waited == WAIT_TIMEOUT) return std::nullopt;
  if (waited != WAIT_OBJECT_0) return std::unexpected(SystemError("WaitForSingleObject", "", GetLastError()));
  DWORD code = 0;
  if (!GetExitCodeProcess(handle, &code)) return std::unexpected(SystemError("GetExitCodeProcess", "", GetLastError()));
  exit_ = Exit{.code = static_cast<int>(code)};
  return exit_;
}

void Process::Kill() {
  // exit_ stays unset here; a later Poll sees the child ended and records the code 1.
  if (native_ != 0 && !exit_) TerminateProcess(reinterpret_cast<HANDLE>(native_), 1);
}

}  // namespace updater_game::system
