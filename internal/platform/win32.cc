#include "internal/platform/win32.h"

#include <windows.h>

#include <cstddef>

#include "internal/platform/path.h"

namespace updater::platform::win32 {

namespace {

std::string SystemText(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "error " + std::to_string(code);
  std::wstring text(buffer, length);
  ::LocalFree(buffer);
  // The system's texts end in a period and a line break.
  while (!text.empty() &&
         (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  return Narrow(text);
}

Error::Kind KindOf(unsigned long code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Error::Kind::kNotFound : Error::Kind::kOther;
}

}  // namespace

Error SystemError(std::string_view op, const std::filesystem::path& path, unsigned long code) {
  return Error(std::string(op) + " " + PathText(path) + ": " + SystemText(code), KindOf(code));
}

Error SystemError(std::string_view op, unsigned long code) {
  return Error(std::string(op) + ": " + SystemText(code), KindOf(code));
}

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size, nullptr, nullptr);
  return utf8;
}

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "\\server\share\...", "\\?\..." or "\\.\...": two separators, then a name.
bool StartsAsNetworkOrDevicePath(std::wstring_view text) {
  return text.size() >= 3 && IsSeparator(text[0]) && IsSeparator(text[1]) && !IsSeparator(text[2]);
}

}  // namespace

bool IsWholePath(const std::filesystem::path& path) {
  return StartsAsNetworkOrDevicePath(path.native()) || path.is_absolute();
}

std::expected<std::wstring, Error> WidePath(std::string_view op, const std::filesystem::path& path) {
  if (path.native().find(L'\0') != std::wstring::npos) {
    return Fail(std::string(op) + " " + PathText(path) + ": Invalid argument");
  }
  // An extended (\\?\) or device (\\.\) path names its volume after the
  // prefix, which the library takes for a relative path: its elements fold
  // like those of every other whole path here, so that no spelling of one
  // file leads elsewhere (the OS itself would take \\?\C:\a\..\b literally).
  std::wstring prefix;
  std::filesystem::path whole = path;
  if (const std::wstring preferred = std::filesystem::path(path).make_preferred().native();
      preferred.starts_with(LR"(\\?\)") || preferred.starts_with(LR"(\\.\)")) {
    prefix = preferred.substr(0, 4);
    whole = preferred.substr(4);
  } else if (StartsAsNetworkOrDevicePath(preferred)) {
    // Folded below the two separators, which folding would merge into one.
    prefix = LR"(\\?\UNC\)";
    whole = preferred.substr(2);
  } else if (!path.is_absolute()) {
    return path.native();
  }
  std::wstring text = whole.lexically_normal().make_preferred().native();
  // "C:\a\" and "C:\a" name the same directory; the extended form takes only the second.
  while (text.size() > 3 && text.back() == L'\\') text.pop_back();
  if (!prefix.empty()) return prefix + text;
  return LR"(\\?\)" + text;
}

namespace {

void AppendQuoted(std::string& line, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  // The closing quote follows: the backslashes before it are doubled.
  line.append(2 * backslashes, '\\');
  line += '"';
}

}  // namespace

std::string QuoteCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i == 0) {
      line += '"' + argv[0] + '"';
      continue;
    }
    line += ' ';
    AppendQuoted(line, argv[i]);
  }
  return line;
}

}  // namespace updater::platform::win32
