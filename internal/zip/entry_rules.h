#ifndef UPDATER_INTERNAL_ZIP_ENTRY_RULES_H_
#define UPDATER_INTERNAL_ZIP_ENTRY_RULES_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/base/error.h"

// The rules every entry of a release archive must meet: what unpacking
// refuses and what publishing a release must refuse alike, so both use this
// code and never drift apart.
namespace updater {

// What an entry's attributes say it is.
enum class EntryType { kRegular, kDirectory, kSymlink, kSpecial };

struct EntryMode {
  EntryType type = EntryType::kRegular;
  unsigned permissions = 0;  // the 0777 bits
};

// Host systems of the "version made by" field whose attributes we read.
inline constexpr std::uint8_t kHostMsdos = 0;
inline constexpr std::uint8_t kHostUnix = 3;
inline constexpr std::uint8_t kHostNtfs = 11;
inline constexpr std::uint8_t kHostVfat = 14;
inline constexpr std::uint8_t kHostOsx = 19;

// The mode of an entry from the host byte of its "version made by" field and
// its external attributes: MS-DOS style attributes for DOS, NTFS and VFAT
// hosts, a UNIX mode in the upper 16 bits for UNIX and OS X hosts, and a
// regular file without permissions for any other host. The name is not
// looked at: a trailing "/" is the rules' business.
EntryMode ModeFromAttributes(std::uint8_t host, std::uint32_t external);

// The simple Unicode lower case mapping of `c` (UnicodeData.txt, generated
// into a table by scripts/gen_lowercase.py); `c` itself when it has none.
char32_t SimpleLowercase(char32_t c);

// `name` with every code point mapped to its simple Unicode lower case, each
// byte that is not part of well-formed UTF-8 read as U+FFFD. The same result
// on every machine and in every locale.
std::string LowerCaseName(std::string_view name);

// An entry that passed the rules.
struct CheckedEntry {
  std::string_view name;  // the stored name without its trailing "/"; points into the caller's text
  bool directory = false;
};

// Checks the entries of one archive in archive order. Keeps one lower-cased
// name per entry for the duplicate test, so it is used for one archive only.
//
// On every platform: safe paths, no duplicates without regard to letter
// case, no element ending in a dot or a space, no device name (the part
// before the first ".", trailing spaces dropped as Windows drops them: "AUX
// .dat" is AUX), no links or special files. A "windows-amd64" release also
// refuses names Windows cannot create: `<`, `>`, `"`, `|`, `?`, `*` and
// control characters (`:` and `\` are unsafe everywhere). A
// "darwin-universal" release refuses nothing more: its file systems take
// every other byte, and the colon that Finder shows as "/" is refused already.
class EntryRules {
 public:
  // `platform`: the release's platform, as its manifest names it.
  explicit EntryRules(std::string_view platform);

  void reserve(std::size_t entries) { seen_.reserve(entries); }

  // Applies the rules to the next entry: `stored_name` as the archive holds it
  // (a trailing "/" marks a directory), `type` as its attributes give it. The
  // first broken rule decides the message: "unsafe archive path", "duplicate
  // archive entry", "ambiguous archive path", "reserved archive filename",
  // "archive links and special files are not supported"; the stored name
  // follows it, quoted (`reserved archive filename: "AUX .dat"`), and for a
  // rule of Windows names, why Windows refuses it.
  [[nodiscard]] std::expected<CheckedEntry, Error> Check(std::string_view stored_name, EntryType type);

 private:
  bool windows_ = false;
  std::unordered_set<std::string> seen_;
};

}  // namespace updater

#endif  // UPDATER_INTERNAL_ZIP_ENTRY_RULES_H_
