#include "internal/zip/entry_rules.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "internal/base/utf8.h"
#include "internal/flags/quote.h"
#include "internal/releases/manifest.h"
#include "internal/releases/safe_path.h"

namespace updater {

namespace {

// MS-DOS attribute bits.
constexpr std::uint32_t kDosReadOnly = 0x01;
constexpr std::uint32_t kDosDirectory = 0x10;

// The type field of a UNIX mode.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeFifo = 0010000;
constexpr std::uint32_t kTypeCharDevice = 0020000;
constexpr std::uint32_t kTypeDirectory = 0040000;
constexpr std::uint32_t kTypeBlockDevice = 0060000;
constexpr std::uint32_t kTypeRegular = 0100000;
constexpr std::uint32_t kTypeSymlink = 0120000;
constexpr std::uint32_t kTypeSocket = 0140000;

constexpr std::pair<char32_t, char32_t> kLowercase[] = {
#include "internal/zip/lowercase_table.inc"
};

EntryType UnixType(std::uint32_t mode) {
  switch (mode & kTypeMask) {
    case kTypeDirectory:
      return EntryType::kDirectory;
    case kTypeSymlink:
      return EntryType::kSymlink;
    case kTypeFifo:
    case kTypeCharDevice:
    case kTypeBlockDevice:
    case kTypeSocket:
      return EntryType::kSpecial;
    case kTypeRegular:
    default:
      return EntryType::kRegular;
  }
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsUpper(std::string_view text, std::string_view upper) {
  return text.size() == upper.size() &&
         std::equal(text.begin(), text.end(), upper.begin(), [](char a, char b) { return AsciiUpper(a) == b; });
}

// Device names that Windows opens as devices in any directory, with any
// extension: also the console's CONIN$ and CONOUT$, and COM and LPT followed
// by a superscript 1, 2 or 3, which Windows reads as the digit.
bool IsReservedName(std::string_view element) {
  std::string_view base = element.substr(0, element.find('.'));
  // Windows drops the spaces before the extension too: "AUX .dat" is AUX.
  while (base.ends_with(' ')) base.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (EqualsUpper(base, device)) return true;
  }
  if (base.size() < 4 || !(EqualsUpper(base.substr(0, 3), "COM") || EqualsUpper(base.substr(0, 3), "LPT"))) {
    return false;
  }
  const std::string_view number = base.substr(3);
  if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
  return number == "\u00b9" || number == "\u00b2" || number == "\u00b3";
}

// Windows drops trailing dots and spaces, so such a name would land on another one.
bool EndsAmbiguously(std::string_view element) {
  return !element.empty() && (element.back() == '.' || element.back() == ' ');
}

// The first byte of `element` that Windows does not allow in a name, beside
// the backslash and the colon that SafePath refuses everywhere.
std::optional<char> WindowsForbidden(std::string_view element) {
  for (char c : element) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>\"|?*").find(c) != std::string_view::npos) {
      return c;
    }
  }
  return std::nullopt;
}

std::unexpected<Error> Refuse(std::string_view rule, std::string_view stored_name, std::string_view why = {}) {
  std::string message = std::string(rule) + ": " + Quote(stored_name);
  if (!why.empty()) message += " (" + std::string(why) + ")";
  return Fail(std::move(message));
}

}  // namespace

EntryRules::EntryRules(std::string_view platform) : windows_(platform == releases::kWindowsPlatform) {}

EntryMode ModeFromAttributes(std::uint8_t host, std::uint32_t external) {
  switch (host) {
    case kHostMsdos:
    case kHostNtfs:
    case kHostVfat: {
      EntryMode mode;
      if (external & kDosDirectory) {
        mode = {EntryType::kDirectory, 0777};
      } else {
        mode = {EntryType::kRegular, 0666};
      }
      if (external & kDosReadOnly) mode.permissions &= ~0222u;
      return mode;
    }
    case kHostUnix:
    case kHostOsx: {
      const std::uint32_t unix_mode = external >> 16;
      return {UnixType(unix_mode), unix_mode & 0777};
    }
    default:
      return {EntryType::kRegular, 0};
  }
}

char32_t SimpleLowercase(char32_t c) {
  const auto* found = std::lower_bound(std::begin(kLowercase), std::end(kLowercase), c,
                                       [](const auto& row, char32_t key) { return row.first < key; });
  return found != std::end(kLowercase) && found->first == c ? found->second : c;
}

std::string LowerCaseName(std::string_view name) {
  std::string lower;
  lower.reserve(name.size());
  while (!name.empty()) {
    const char c = name[0];
    if (static_cast<unsigned char>(c) < 0x80) {  // the common case, without a table look-up
      lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      name.remove_prefix(1);
      continue;
    }
    const Rune rune = DecodeRune(name);
    AppendRune(lower, SimpleLowercase(rune.code));
    name.remove_prefix(rune.size);
  }
  return lower;
}

std::expected<CheckedEntry, Error> EntryRules::Check(std::string_view stored_name, EntryType type) {
  CheckedEntry entry{stored_name, type == EntryType::kDirectory};
  if (entry.name.ends_with('/')) {
    entry.name.remove_suffix(1);
    entry.directory = true;
  }
  if (!releases::SafePath(entry.name)) return Refuse("unsafe archive path", stored_name);
  if (!seen_.insert(LowerCaseName(entry.name)).second) return Refuse("duplicate archive entry", stored_name);

  // SafePath guarantees non-empty elements between single "/" separators.
  for (std::size_t start = 0; start <= entry.name.size();) {
    const std::size_t end = std::min(entry.name.find('/', start), entry.name.size());
    const std::string_view element = entry.name.substr(start, end - start);
    if (EndsAmbiguously(element)) return Refuse("ambiguous archive path", stored_name);
    if (IsReservedName(element)) return Refuse("reserved archive filename", stored_name);
    if (windows_) {
      if (const auto forbidden = WindowsForbidden(element)) {
        return Refuse("unsafe archive path", stored_name,
                      "Windows cannot create a name holding " + Quote(std::string_view(&*forbidden, 1)));
      }
    }
    start = end + 1;
  }

  // A directory never becomes a link or a device: only a directory is made
  // for it. A link is refused even with a trailing "/".
  if (type == EntryType::kSymlink || (!entry.directory && type == EntryType::kSpecial)) {
    return Refuse("archive links and special files are not supported", stored_name);
  }
  return entry;
}

}  // namespace updater
