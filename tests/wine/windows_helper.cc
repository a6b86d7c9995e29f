// A small Windows program that the tests run under Wine beside the updater,
// for what only a Windows process can do from the Windows side:
//
//   run APPDATA TEMP PROGRAM [ARG...]
//                                  start PROGRAM with AppData set to APPDATA
//                                  and TEMP and TMP to TEMP (Wine sets them
//                                  from its prefix for a program started from
//                                  Linux, whatever the Linux side exports),
//                                  wait for it and exit with its exit code
//   hold PATH READY                open PATH as a virus scanner or a backup
//                                  tool does (read and write sharing, no
//                                  delete sharing), create the file READY,
//                                  and keep it open until killed
//   poll PATH READY                read PATH every 10 ms as the game library
//                                  reads its status file (read, write and
//                                  delete sharing, open for the one read),
//                                  create the file READY after the first
//                                  read, and go on until killed
//   kill PID                       end the Windows process PID
//   short PATH                     print the short (8.3) form of PATH in UTF-8
//   link KIND TARGET LINK          make LINK name TARGET as KIND: "file" or
//                                  "directory" (a symbolic link), "junction"
//                                  (a mount point; TARGET absolute) or "hard"
//
// Standard output and error pass through to the started program; its
// standard input is the null device. Exit codes
// above 250 are the helper's own failures.

#include <windows.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/process.h"
#include "internal/platform/win32.h"

namespace {

constexpr int kUsage = 251;
constexpr int kFailed = 252;

int Fail(const char* what) {
  std::fprintf(stderr, "windows-helper: %s: error %lu\n", what, GetLastError());
  return kFailed;
}

// The program starts as the platform layer starts every process, sharing
// the helper's standard output and error.
int Run(const std::vector<std::wstring>& args) {
  for (const auto& [name, value] : {std::pair{L"AppData", &args[0]}, {L"TEMP", &args[1]}, {L"TMP", &args[1]}}) {
    if (!SetEnvironmentVariableW(name, value->c_str())) return Fail("SetEnvironmentVariableW");
  }
  std::vector<std::string> argv;
  for (std::size_t i = 2; i < args.size(); ++i) argv.push_back(updater::platform::win32::Narrow(args[i]));
  namespace platform = updater::platform;
  auto child =
      platform::Child::Start(argv, {.output = platform::Stream::Caller(), .error = platform::Stream::Caller()});
  if (!child) {
    std::fprintf(stderr, "windows-helper: %s\n", child.error().message().c_str());
    return kFailed;
  }
  auto ended = child->Wait();
  if (!ended) {
    std::fprintf(stderr, "windows-helper: %s\n", ended.error().message().c_str());
    return kFailed;
  }
  return ended->code;
}

int Hold(const std::wstring& path, const std::wstring& ready) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail("open");
  HANDLE marker = CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker == INVALID_HANDLE_VALUE) return Fail("create");
  CloseHandle(marker);
  Sleep(INFINITE);
  return 0;
}

int Poll(const std::wstring& path, const std::wstring& ready) {
  for (bool first = true;; Sleep(10)) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) continue;
    char buffer[4096];
    DWORD size = 0;
    const BOOL read = ReadFile(file, buffer, sizeof buffer, &size, nullptr);
    CloseHandle(file);
    if (!read) return Fail("ReadFile");
    if (first) {
      HANDLE marker = CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (marker == INVALID_HANDLE_VALUE) return Fail("create");
      CloseHandle(marker);
      first = false;
    }
  }
}

int Kill(const std::wstring& pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, std::wcstoul(pid.c_str(), nullptr, 10));
  if (process == nullptr) return Fail("OpenProcess");
  const bool ended = TerminateProcess(process, 1) && WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended ? 0 : Fail("TerminateProcess");
}

int Short(const std::wstring& path) {
  std::wstring short_path(MAX_PATH, L'\0');
  const DWORD length = GetShortPathNameW(path.c_str(), short_path.data(), static_cast<DWORD>(short_path.size()));
  if (length == 0 || length >= short_path.size()) return Fail("GetShortPathNameW");
  short_path.resize(length);
  std::string utf8(static_cast<std::size_t>(length) * 3, '\0');
  utf8.resize(
      static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, short_path.data(), static_cast<int>(length), utf8.data(),
                                                   static_cast<int>(utf8.size()), nullptr, nullptr)));
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  return 0;
}

// The mount-point form of a reparse buffer (winioctl's REPARSE_DATA_BUFFER,
// which mingw-w64 leaves to the driver kit).
struct MountPointBuffer {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
  wchar_t path[1024];
};

int Junction(const std::wstring& target, const std::wstring& link) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return Fail("CreateDirectoryW");
  HANDLE directory = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (directory == INVALID_HANDLE_VALUE) return Fail("open the junction");
  // The substitute name in NT form, then the print name, each ended by a null.
  const std::wstring substitute = L"\\??\\" + target;
  MountPointBuffer buffer{};
  if (substitute.size() + target.size() + 2 > std::size(buffer.path)) return Fail("junction target too long");
  buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
  buffer.substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  buffer.print_offset = static_cast<WORD>(buffer.substitute_length + sizeof(wchar_t));
  buffer.print_length = static_cast<WORD>(target.size() * sizeof(wchar_t));
  substitute.copy(buffer.path, substitute.size());
  target.copy(buffer.path + substitute.size() + 1, target.size());
  buffer.data_length =
      static_cast<WORD>(4 * sizeof(WORD) + buffer.print_offset + buffer.print_length + sizeof(wchar_t));
  DWORD returned = 0;
  const BOOL made = DeviceIoControl(directory, FSCTL_SET_REPARSE_POINT, &buffer, 8 + buffer.data_length, nullptr, 0,
                                    &returned, nullptr);
  CloseHandle(directory);
  return made ? 0 : Fail("FSCTL_SET_REPARSE_POINT");
}

int Link(const std::wstring& kind, const std::wstring& target, const std::wstring& link) {
  if (kind == L"hard") return CreateHardLinkW(link.c_str(), target.c_str(), nullptr) ? 0 : Fail("CreateHardLinkW");
  if (kind == L"junction") return Junction(target, link);
  const DWORD flags =
      (kind == L"directory" ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  return CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) ? 0 : Fail("CreateSymbolicLinkW");
}

// A console interrupt ends the started program, which handles it; the helper
// itself only waits for it.
BOOL WINAPI IgnoreInterrupt(DWORD) { return TRUE; }

}  // namespace

int main() {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return Fail("CommandLineToArgvW");
  std::vector<std::wstring> args(wide + 1, wide + count);
  LocalFree(wide);
  const std::wstring command = args.empty() ? L"" : args[0];
  if (!args.empty()) args.erase(args.begin());
  if (command == L"run" && args.size() >= 3) {
    SetConsoleCtrlHandler(IgnoreInterrupt, TRUE);
    return Run(args);
  }
  if (command == L"hold" && args.size() == 2) return Hold(args[0], args[1]);
  if (command == L"poll" && args.size() == 2) return Poll(args[0], args[1]);
  if (command == L"kill" && args.size() == 1) return Kill(args[0]);
  if (command == L"short" && args.size() == 1) return Short(args[0]);
  if (command == L"link" && args.size() == 3) return Link(args[0], args[1], args[2]);
  std::fprintf(stderr,
               "usage: windows-helper run APPDATA TEMP PROGRAM [ARG...] | hold PATH READY | poll PATH READY | kill PID "
               "| short PATH | link KIND TARGET LINK\n");
  return kUsage;
}
