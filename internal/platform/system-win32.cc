#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>

#include <string>

#include "internal/base/scope_guard.h"
#include "internal/platform/os.h"
#include "internal/platform/path.h"
#include "internal/platform/win32.h"

namespace updater::platform::os {

using win32::Narrow;
using win32::Widen;

// The process's environment holds UTF-16; the wide call keeps every character.
std::optional<std::string> GetEnvironment(const char* name) {
  const std::wstring wide_name = Widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(0);
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (size < value.size()) {
      value.resize(size);
      return Narrow(value);
    }
    value.resize(size);  // too small: `size` counts the final NUL
  }
}

// An unset, empty or relative AppData means no profile to install into, as
// a missing HOME does on POSIX; the front end then ends without a message.
// A relative one ("AppData", "\\Roaming", "C:Roaming") would make the root
// depend on the working directory, which the game's is not.
std::expected<std::filesystem::path, Error> UserConfigDirectory() {
  if (auto app_data = GetEnvironment("AppData"); app_data && win32::IsWholePath(PathFromText(*app_data))) {
    return PathFromText(*app_data);
  }
  return Fail("%AppData% is not an absolute path");
}

std::expected<std::filesystem::path, Error> TemporaryDirectory() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) return Fail(win32::SystemError("GetTempPathW", ::GetLastError()));
  return PathFromText(Narrow(std::wstring_view(buffer, length)));
}

std::expected<std::vector<std::string>, Error> ProcessArguments() {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return Fail(win32::SystemError("CommandLineToArgvW", ::GetLastError()));
  const ScopeGuard free_arguments([&] { ::LocalFree(wide); });
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(Narrow(wide[i]));
  return arguments;
}

// The system's preferred generator, in pieces its 32-bit size can hold.
Status RandomBytes(std::span<std::byte> out) {
  while (!out.empty()) {
    const auto piece = static_cast<ULONG>(std::min<std::size_t>(out.size(), ULONG{1} << 30));
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return Fail("BCryptGenRandom: status " + std::to_string(static_cast<unsigned long>(status)));
    out = out.subspan(piece);
  }
  return {};
}

bool ErrorIsTerminal() {
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return error != nullptr && error != INVALID_HANDLE_VALUE && ::GetConsoleMode(error, &mode) != 0;
}

void WriteError(std::string_view text) {
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    if (::WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) == 0 || written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

}  // namespace updater::platform::os
