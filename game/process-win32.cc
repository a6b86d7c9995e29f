// The Win32 twin of game/process.h.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <utility>

#include "game/process.h"
#include "internal/platform/handle.h"
#include "internal/platform/win32.h"

namespace updater_game {

namespace win32 = updater::platform::win32;
using updater::platform::Handle;

struct Process::Native {
  Handle process;
};

namespace {

// Ownership stays with the Handle; the result is valid only while that Handle lives.
HANDLE NativeOf(const Handle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }

// argv must not be empty: argv[0] names the program, and the whole of argv becomes the command
// line.
Expected<Handle> Spawn(const std::vector<std::string>& argv, DWORD flags) {
  const std::wstring program = win32::Widen(argv[0]);
  // CreateProcessW may write into this buffer, so it has to be a mutable string of our own.
  std::wstring line = win32::Widen(win32::QuoteCommandLine(argv));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No handle is inherited and no console or window is made: the updater is windowless.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | flags, nullptr, nullptr,
                      &startup, &info)) {
    // Read at once, before building strings can make a call that replaces it.
    const DWORD number = GetLastError();
    if (number == ERROR_FILE_NOT_FOUND || number == ERROR_PATH_NOT_FOUND) {
      return std::unexpected(Error{UPDATER_GAME_ERROR_NO_UPDATER, "updater executable not found: " + argv[0]});
    }
    return std::unexpected(SystemError(win32::SystemError("start " + argv[0], number)));
  }
  const Handle thread(reinterpret_cast<std::intptr_t>(info.hThread));
  return Handle(reinterpret_cast<std::intptr_t>(info.hProcess));
}

}  // namespace

void Process::NativeDeleter::operator()(Native* native) const { delete native; }

// A child whose end is recorded in exit_ is left alone; unlike on POSIX, no reaping has to follow.
Process::~Process() { Kill(); }

Expected<Process> Process::Start(const std::vector<std::string>& argv) {
  auto handle = Spawn(argv, 0);
  if (!handle) return std::unexpected(handle.error());
  Process process;
  process.native_.reset(new Native{std::move(*handle)});
  return process;
}

Status Process::StartDetached(const std::vector<std::string>& argv) {
  auto handle = Spawn(argv, CREATE_NEW_PROCESS_GROUP);
  if (!handle) return std::unexpected(handle.error());
  return {};
}

Expected<std::optional<Exit>> Process::Poll() {
  if (exit_ || !native_) return exit_;
  const HANDLE handle = NativeOf(native_->process);
  // A zero timeout only asks whether the child has ended, so a poll does not block.
  const DWORD waited = WaitForSingleObject(handle, 0);
  if (waited == WAIT_TIMEOUT) return std::nullopt;
  if (waited != WAIT_OBJECT_0)
    return std::unexpected(SystemError(win32::SystemError("WaitForSingleObject", GetLastError())));
  // The wait has already shown that the child ended, so an exit code of 259, which equals
  // STILL_ACTIVE, is not taken for a running child.
  DWORD code = 0;
  if (!GetExitCodeProcess(handle, &code)) {
    return std::unexpected(SystemError(win32::SystemError("GetExitCodeProcess", GetLastError())));
  }
  // Codes from 0x80000000 up turn negative: 0xC0000005 becomes -1073741819.
  exit_ = Exit{.code = static_cast<int>(code)};
  return exit_;
}

void Process::Kill() {
  // The 1 becomes the child's exit code, so a later Poll cannot tell it from an updater that
  // exited with 1 itself.
  if (native_ && !exit_) TerminateProcess(NativeOf(native_->process), 1);
}

}  // namespace updater_game
