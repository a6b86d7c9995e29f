#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/handle.h"
#include "internal/platform/os.h"
#include "internal/platform/path.h"
#include "internal/platform/win32.h"

namespace updater::platform {

using win32::QuoteCommandLine;
using win32::SystemError;
using win32::Widen;
using win32::WidePath;

namespace {

HANDLE Native(const Handle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }

// The one owner of a process-thread attribute list.
class AttributeList {
 public:
  AttributeList() = default;
  ~AttributeList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  // Room for one attribute; 0 or the Windows error.
  DWORD Initialize() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (::InitializeProcThreadAttributeList(list, 1, 0, &size) == 0) return ::GetLastError();
    list_ = list;
    return 0;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Whether the plain form of a path names another file than its extended
// form: Windows drops a final dot or space from each element of a plain path.
bool PlainFormDiffers(std::wstring_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(path.find(L'\\', start), path.size());
    const std::wstring_view element = path.substr(start, end - start);
    if (element != L"." && element != L".." && (element.ends_with(L'.') || element.ends_with(L' '))) return true;
    if (end == path.size()) return false;
    start = end + 1;
  }
}

// The short (8.3) form of an extended-length path, where the volume keeps short names.
std::optional<std::wstring> ShortForm(const std::wstring& wide) {
  const DWORD size = ::GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring short_form(size, L'\0');
  const DWORD length = ::GetShortPathNameW(wide.c_str(), short_form.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  short_form.resize(length);
  return short_form;
}

// The extended-length form is not accepted for a program or a working
// directory by every Windows version; it is used only where nothing else
// names the same file. The plain form does unless the path is as long as
// MAX_PATH or an element ends in a dot or a space; the short (8.3) form may
// still, on volumes that keep short names.
std::wstring ForProcess(const std::wstring& wide) {
  constexpr std::wstring_view kExtended = LR"(\\?\)";
  if (!wide.starts_with(kExtended) || wide.starts_with(LR"(\\?\UNC\)")) return wide;
  const auto plain = [&](const std::wstring& form) -> std::optional<std::wstring> {
    const std::wstring_view rest = std::wstring_view(form).substr(kExtended.size());
    if (!form.starts_with(kExtended) || rest.size() >= MAX_PATH || PlainFormDiffers(rest)) return std::nullopt;
    return std::wstring(rest);
  };
  if (auto form = plain(wide)) return *form;
  if (auto short_form = ShortForm(wide)) {
    if (auto form = plain(*short_form)) return *form;
  }
  return wide;
}

}  // namespace

namespace os {

// Windows has no SIGPIPE: a write to a pipe whose reader has gone fails with
// an error and nothing else.
void SetUpProcess() {}

const std::int64_t kLargestProcessId = UINT32_MAX;  // a DWORD

// Under Wine an ended process still opens; only the wait tells.
bool ProcessRuns(std::int64_t pid) {
  const Handle process(reinterpret_cast<std::intptr_t>(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))));
  if (!process.valid()) return false;
  return ::WaitForSingleObject(Native(process), 0) == WAIT_TIMEOUT;
}

std::int64_t CurrentProcessId() { return ::GetCurrentProcessId(); }

// Only the null device is inheritable, and only it is on the handle list, so
// no other handle of the updater (the update lock above all) reaches the
// game, whatever another thread makes inheritable meanwhile. A new process
// group and no console: the console's interrupts are the updater's alone.
// Nothing ties the game's life to ours, so it runs on after we end.
std::expected<std::int64_t, Error> StartDetached(const std::vector<std::string>& argv,
                                                 const std::filesystem::path& working_directory) {
  const std::filesystem::path program = PathFromText(argv[0]);
  auto wide_program = WidePath("exec", program);
  if (!wide_program) return Fail(wide_program.error());
  auto wide_directory = WidePath("chdir", working_directory);
  if (!wide_directory) return Fail(wide_directory.error());
  const std::wstring application = ForProcess(*wide_program);
  const std::wstring directory = ForProcess(*wide_directory);
  std::wstring command_line = Widen(QuoteCommandLine(argv));

  SECURITY_ATTRIBUTES inherit{
      .nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  const Handle null_device(reinterpret_cast<std::intptr_t>(::CreateFileW(
      L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr)));
  if (!null_device.valid()) return Fail(SystemError("open", "NUL", ::GetLastError()));

  AttributeList attributes;
  if (const DWORD code = attributes.Initialize(); code != 0) return Fail(SystemError("exec", program, code));
  HANDLE inherited = Native(null_device);
  if (::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited, sizeof inherited,
                                  nullptr, nullptr) == 0) {
    return Fail(SystemError("exec", program, ::GetLastError()));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited;
  startup.StartupInfo.hStdOutput = inherited;
  startup.StartupInfo.hStdError = inherited;
  startup.lpAttributeList = attributes.get();
  PROCESS_INFORMATION started{};
  if (::CreateProcessW(
          application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
          EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT,
          nullptr, directory.c_str(), &startup.StartupInfo, &started) == 0) {
    return Fail(SystemError("exec", program, ::GetLastError()));
  }
  const Handle process(reinterpret_cast<std::intptr_t>(started.hProcess));
  const Handle thread(reinterpret_cast<std::intptr_t>(started.hThread));
  return static_cast<std::int64_t>(started.dwProcessId);
}

}  // namespace os
}  // namespace updater::platform
