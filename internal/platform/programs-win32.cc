#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <string>

#include "internal/platform/handle.h"
#include "internal/platform/os.h"
#include "internal/platform/path.h"
#include "internal/platform/win32.h"

namespace updater::platform::os {
namespace {

HANDLE Native(const Handle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }

// The long form of the image name of process `pid`, nothing when it cannot
// be asked (ended meanwhile, another user's, a system process).
std::wstring ImageName(DWORD pid) {
  const Handle process(reinterpret_cast<std::intptr_t>(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)));
  if (!process.valid()) return {};
  std::wstring name(32768, L'\0');
  DWORD size = static_cast<DWORD>(name.size());
  if (::QueryFullProcessImageNameW(Native(process), 0, name.data(), &size) == 0) return {};
  name.resize(size);
  // A program started by its short (8.3) name reports that name.
  std::wstring long_name(32768, L'\0');
  const DWORD length = ::GetLongPathNameW(name.c_str(), long_name.data(), static_cast<DWORD>(long_name.size()));
  if (length == 0 || length >= long_name.size()) return name;
  long_name.resize(length);
  return long_name;
}

// Whether `program` is `prefix` or below it, letters compared as the file system does.
bool Below(std::wstring_view program, std::wstring_view prefix) {
  if (program.size() < prefix.size()) return false;
  if (::CompareStringOrdinal(program.data(), static_cast<int>(prefix.size()), prefix.data(),
                             static_cast<int>(prefix.size()), TRUE) != CSTR_EQUAL) {
    return false;
  }
  return prefix.ends_with(L'\\') || program.size() == prefix.size() || program[prefix.size()] == L'\\';
}

}  // namespace

bool ProcessRunsUnder(const std::filesystem::path& directory) {
  const std::wstring prefix = win32::Widen(PathText(directory));
  const Handle snapshot(reinterpret_cast<std::intptr_t>(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)));
  if (!snapshot.valid()) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(Native(snapshot), &entry); more;
       more = ::Process32NextW(Native(snapshot), &entry)) {
    if (entry.th32ProcessID == 0) continue;
    const std::wstring image = ImageName(entry.th32ProcessID);
    if (!image.empty() && Below(image, prefix)) return true;
  }
  return false;
}

}  // namespace updater::platform::os
