#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "internal/platform/win32.h"
#include "tests/support/child_process.h"
#include "tests/support/child_process_os.h"

namespace updater::testing {

using platform::win32::Narrow;

// The C runtime's argv is in the ANSI code page; the wide command line keeps every character.
std::vector<std::string> OwnArguments(int, char**) {
  int count = 0;
  wchar_t** parts = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(Narrow(parts[i]));
  ::LocalFree(parts);
  return args;
}

// Windows has no such limits: a child asked for one cannot play its role.
bool ApplyLimitsAsked() {
  const char* text = std::getenv(kChildLimitsVariable);
  return text == nullptr || std::string(text) == "-1 0";
}

std::string OwnProgram() {
  std::wstring buffer(32768, L'\0');
  const DWORD size = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  return Narrow(std::wstring_view(buffer.data(), size));
}

// The wide block keeps every character; the C runtime's environ may not.
// Entries that start with '=' are the shell's per-drive directories.
std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> environment;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    if (*entry != L'=') environment.push_back(Narrow(entry));
  }
  if (block != nullptr) ::FreeEnvironmentStringsW(block);
  return environment;
}

}  // namespace updater::testing
