#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "internal/platform/win32.h"
#include "tests/support/child_process.h"
#include "tests/support/child_process_os.h"

namespace updater::testing {

using platform::win32::Narrow;
using platform::win32::Widen;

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

namespace {

std::string SelfPath() {
  std::wstring buffer(32768, L'\0');
  const DWORD size = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  return Narrow(std::wstring_view(buffer.data(), size));
}

HANDLE Native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// The role and limits reach the child through the environment it inherits.
ChildProcess ChildProcess::Run(std::string_view role, const std::vector<std::string>& args, const ChildLimits& limits) {
  std::vector<std::string> argv = {SelfPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring command_line = Widen(platform::win32::QuoteCommandLine(argv));
  const std::wstring limits_text =
      Widen(std::to_string(limits.file_size.value_or(-1)) + " " + (limits.ignore_file_size_signal ? "1" : "0"));
  ::SetEnvironmentVariableW(Widen(kChildRoleVariable).c_str(), Widen(role).c_str());
  ::SetEnvironmentVariableW(Widen(kChildLimitsVariable).c_str(), limits_text.c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const BOOL started = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                                        CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info);
  const DWORD code = ::GetLastError();
  ::SetEnvironmentVariableW(Widen(kChildRoleVariable).c_str(), nullptr);
  ::SetEnvironmentVariableW(Widen(kChildLimitsVariable).c_str(), nullptr);
  if (started == 0) {
    ADD_FAILURE() << "CreateProcessW " << argv[0] << ": error " << code;
    std::abort();
  }
  ::CloseHandle(info.hThread);
  return ChildProcess(info.dwProcessId, reinterpret_cast<std::intptr_t>(info.hProcess));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      handle_(std::exchange(other.handle_, -1)),
      reaped_(std::exchange(other.reaped_, true)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    Kill();
    (void)Wait();
  }
  if (handle_ != -1) ::CloseHandle(Native(handle_));
}

// "Reaped" on Windows: the handle that keeps the process id taken is closed.
ExitStatus ChildProcess::Wait() {
  WaitUntilEnded();
  DWORD code = 0;
  const BOOL got = ::GetExitCodeProcess(Native(handle_), &code);
  ::CloseHandle(Native(handle_));
  handle_ = -1;
  reaped_ = true;
  if (got == 0) return {};
  return {.code = static_cast<int>(code), .signal = 0};
}

void ChildProcess::WaitUntilEnded() { ::WaitForSingleObject(Native(handle_), INFINITE); }

void ChildProcess::Kill() { ::TerminateProcess(Native(handle_), 1); }

}  // namespace updater::testing
