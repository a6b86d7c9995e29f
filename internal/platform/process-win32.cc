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

// An inheritable duplicate of `handle`, for the child's handle list.
std::expected<Handle, Error> Inheritable(HANDLE handle, std::string_view what) {
  HANDLE copy = nullptr;
  if (::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS) ==
      0) {
    return Fail(SystemError(std::string("DuplicateHandle ") + std::string(what), ::GetLastError()));
  }
  return Handle(reinterpret_cast<std::intptr_t>(copy));
}

// An inheritable handle of the null device, or of a file made anew.
std::expected<Handle, Error> OpenInheritable(const wchar_t* wide, DWORD access, DWORD disposition,
                                             const std::filesystem::path& shown) {
  SECURITY_ATTRIBUTES inherit{
      .nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  Handle handle(reinterpret_cast<std::intptr_t>(::CreateFileW(
      wide, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, disposition, 0, nullptr)));
  if (!handle.valid()) return Fail(SystemError("open", shown, ::GetLastError()));
  return handle;
}

// The handle a standard stream of the child gets: its own inheritable one.
std::expected<Handle, Error> StreamHandle(const Stream& stream, DWORD caller_stream) {
  switch (stream.to) {
    case Stream::To::kNull:
      break;
    case Stream::To::kFile: {
      auto wide = WidePath("open", stream.file);
      if (!wide) return Fail(wide.error());
      return OpenInheritable(wide->c_str(), GENERIC_WRITE, CREATE_ALWAYS, stream.file);
    }
    case Stream::To::kHandle:
      return Inheritable(reinterpret_cast<HANDLE>(stream.handle), "of a stream");
    case Stream::To::kCaller:
      if (const HANDLE own = ::GetStdHandle(caller_stream); own != nullptr && own != INVALID_HANDLE_VALUE) {
        return Inheritable(own, "of a standard stream");
      }
      break;
  }
  return OpenInheritable(L"NUL", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, "NUL");
}

// "NAME=value" strings as an environment block: each ends with a NUL, and
// one more ends the block.
std::wstring EnvironmentBlock(const std::vector<std::string>& environment) {
  std::wstring block;
  for (const std::string& entry : environment) {
    block += Widen(entry);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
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

// Only the child's three stream handles are inheritable copies, and only they
// are on the handle list, so no other handle of the caller (the update lock
// above all) reaches it, whatever another thread makes inheritable
// meanwhile. A detached process gets a new process group and no console: the
// console's interrupts stay the caller's; nothing ties its life to ours.
std::expected<Started, Error> StartProcess(const std::vector<std::string>& argv, const StartOptions& options,
                                           Detach detach) {
  const std::filesystem::path program = options.program.empty() ? PathFromText(argv[0]) : options.program;
  auto wide_program = WidePath("exec", program);
  if (!wide_program) return Fail(wide_program.error());
  const std::wstring application = ForProcess(*wide_program);
  std::optional<std::wstring> directory;
  if (!options.directory.empty()) {
    auto wide_directory = WidePath("chdir", options.directory);
    if (!wide_directory) return Fail(wide_directory.error());
    directory = ForProcess(*wide_directory);
  }
  std::wstring command_line = Widen(QuoteCommandLine(argv));
  std::optional<std::wstring> environment;
  if (options.environment) environment = EnvironmentBlock(*options.environment);

  auto input = StreamHandle(Stream::Null(), STD_INPUT_HANDLE);
  if (!input) return Fail(input.error());
  auto output = StreamHandle(options.output, STD_OUTPUT_HANDLE);
  if (!output) return Fail(output.error());
  auto error = StreamHandle(options.error, STD_ERROR_HANDLE);
  if (!error) return Fail(error.error());
  HANDLE inherited[] = {Native(*input), Native(*output), Native(*error)};

  AttributeList attributes;
  if (const DWORD code = attributes.Initialize(); code != 0) return Fail(SystemError("exec", program, code));
  if (::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                  nullptr, nullptr) == 0) {
    return Fail(SystemError("exec", program, ::GetLastError()));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited[0];
  startup.StartupInfo.hStdOutput = inherited[1];
  startup.StartupInfo.hStdError = inherited[2];
  startup.lpAttributeList = attributes.get();
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (detach == Detach::kYes) {
    flags |= CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;
  } else {
    // A child that writes to the caller's streams shares its console (and
    // its interrupts); any other gets one of its own, without a window.
    if (options.output.to != Stream::To::kCaller && options.error.to != Stream::To::kCaller) {
      flags |= CREATE_NO_WINDOW;
    }
    if (options.own_group) flags |= CREATE_NEW_PROCESS_GROUP;
  }
  PROCESS_INFORMATION started{};
  if (::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                       environment ? environment->data() : nullptr, directory ? directory->c_str() : nullptr,
                       &startup.StartupInfo, &started) == 0) {
    return Fail(SystemError("exec", program, ::GetLastError()));
  }
  Handle process(reinterpret_cast<std::intptr_t>(started.hProcess));
  const Handle thread(reinterpret_cast<std::intptr_t>(started.hThread));
  if (detach == Detach::kYes) process = Handle();
  return Started{.pid = static_cast<std::int64_t>(started.dwProcessId), .process = std::move(process)};
}

std::expected<std::optional<ExitStatus>, Error> WaitProcess(std::int64_t, const Handle& process, Block block) {
  const DWORD waited = ::WaitForSingleObject(Native(process), block == Block::kYes ? INFINITE : 0);
  if (waited == WAIT_TIMEOUT) return std::nullopt;
  if (waited != WAIT_OBJECT_0) return Fail(SystemError("WaitForSingleObject", ::GetLastError()));
  DWORD code = 0;
  if (::GetExitCodeProcess(Native(process), &code) == 0)
    return Fail(SystemError("GetExitCodeProcess", ::GetLastError()));
  return ExitStatus{.code = static_cast<int>(code)};
}

void WaitProcessEnded(std::int64_t, const Handle& process) { ::WaitForSingleObject(Native(process), INFINITE); }

void KillProcess(std::int64_t, const Handle& process) { ::TerminateProcess(Native(process), 1); }

}  // namespace os
}  // namespace updater::platform
