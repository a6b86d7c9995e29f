/*
 * Exercises release unpacking from the rules for single entries up to whole archives, entry points
 * and the owners of open handles. Tables drive the rules directly, while the fixture writes an
 * archive, sometimes patches its bytes, runs extract into an empty payload directory and compares
 * the resulting message or the tree on disk. Expected messages are built with Quote and PathText,
 * so names are escaped in one way throughout. Tests that unpack repeatedly either empty the
 * destination or use a new directory, because leftovers would distort the comparison.
 */
#include "internal/updater/extract.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "internal/flags/quote.h"
#include "internal/platform/fs.h"
#include "internal/platform/mode.h"
#include "internal/platform/path.h"
#include "internal/zip/entry_rules.h"
#include "internal/zip/inflate.h"
#include "internal/zip/zip_archive.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using testing::DosEntry;
using testing::ReadFile;
using testing::UnixDirectory;
using testing::UnixEntry;
using testing::ZipBytes;
using testing::ZipItem;

// UPDATER_SOURCE_DIR has to be defined by the build as a string literal; the archives made by real
// tools are found below it.
const fs::path kTestData = fs::path(UPDATER_SOURCE_DIR) / "tests/updater/testdata";

// An archive and its destination in a fresh directory per test.
class ExtractTest : public testing::TempDirTest {
 protected:
  // The tests hand extract a destination that already exists and is empty, so whatever is found
  // there later was put there by the unpacking.
  void SetUp() override { fs::create_directories(destination()); }

  fs::path archive() const { return dir() / "release.zip"; }
  fs::path destination() const { return dir() / "payload"; }

  // Writes `items` as the archive and unpacks it with `limit`.
  Status Unpack(const std::vector<ZipItem>& items, std::int64_t limit = 1 << 20) {
    // This text matches none of the expected messages, so trouble in building the archive shows up
    // as itself and not as a result of extract.
    if (!testing::WriteZip(archive(), items)) return Fail("cannot write the archive");
    // The platform is fixed to Windows, so the name rules for Windows releases apply to whatever
    // goes through this helper.
    return extract(archive(), destination(), limit, "windows-amd64");
  }

  // The message a reader error about `entry` carries.
  std::string ReaderError(const std::string& entry, const std::string& text) const {
    // For the entry "dir/entry" and the text "CRC error" this gives "zip <archive path>:
    // dir/entry: CRC error". Errors about the archive as a whole lack the entry part and are
    // spelled out where they are expected.
    return "zip " + platform::PathText(archive()) + ": " + entry + ": " + text;
  }
};

// One file system object as the tests compare it.
struct Node {
  char type = '?';  // 'd' directory, 'f' regular file, anything else '?'
  // Holds only the bits under 0777, and stays 0 when the object could not be examined.
  unsigned mode = 0;
  std::string content;
  // Compares type, mode and content together, so that two whole trees can be checked with a single
  // EXPECT_EQ.
  friend bool operator==(const Node&, const Node&) = default;
};

// The permission bits the platform shows for what extraction creates with
// `intent`: exact POSIX modes; Windows has none and shows 0.
unsigned Shown(platform::Mode intent) {
#ifdef _WIN32
  static_cast<void>(intent);
  return 0;
#else
  // Only the plain file intent loses the execute bits; directories and executable files both show
  // 0755.
  return intent == platform::Mode::kReleaseFile ? 0644 : 0755;
#endif
}
// Going through Shown lets the expected trees be written once for both platforms: on Windows these
// three values are 0, and so are the modes that Tree is expected to read back.
const unsigned kDirectoryMode = Shown(platform::Mode::kReleaseDirectory);
const unsigned kFileMode = Shown(platform::Mode::kReleaseFile);
const unsigned kExecutableMode = Shown(platform::Mode::kExecutableReleaseFile);

// Everything below `root`, by relative "/"-separated UTF-8 name, as the
// platform shows it; links are not followed.
std::map<std::string, Node> Tree(const fs::path& root) {
  // The map sorts by name, so the order in which the file system lists its entries has no effect,
  // and a test may compare the names as a sorted list.
  std::map<std::string, Node> tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    // Not following links matters: an unexpected link shows up as type '?' and breaks the
    // comparison, where following it would make it look like its target.
    const auto info = platform::Stat(item.path(), platform::FollowLinks::kNo);
    // If the object cannot be examined the node keeps its defaults. It still enters the map, so
    // the comparison fails visibly and the object does not vanish from the tree.
    Node node;
    if (info) {
      node.mode = info->mode & 0777;
      if (info->type == platform::FileType::kDirectory) {
        node.type = 'd';
      } else if (info->type == platform::FileType::kRegular) {
        node.type = 'f';
        node.content = ReadFile(item.path());
      }
    }
    // generic_u8string gives "/" separators on every platform, but its result is made of char8_t
    // and does not convert to std::string, hence the copy through iterators on the next line.
    const std::u8string name = fs::relative(item.path(), root).generic_u8string();
    tree[std::string(name.begin(), name.end())] = node;
  }
  return tree;
}

// Success becomes the empty string, so one EXPECT_EQ covers both outcomes and prints the actual
// message when they differ.
std::string Message(const Status& status) { return status ? "" : status.error().message(); }

// ---- Entry modes ----

TEST(EntryModeTest, ModeFollowsTheHostSystemAndItsAttributes) {
  struct Case {
    std::uint8_t host;
    std::uint32_t external;
    EntryType type;
    unsigned permissions;
  };
  // For UNIX and macOS hosts the mode sits in the upper 16 bits: 0100755 shifted by 16 is
  // 0x81ED0000 and yields a regular file with 0755. Only the low nine bits count as permissions,
  // so 0104711 gives 0711. Type bits that name no known type fall back to a regular file. A host
  // that is not recognised yields a regular file with no permissions, whatever its attributes say.
  const Case cases[] = {
      {kHostMsdos, 0x20, EntryType::kRegular, 0666},
      {kHostMsdos, 0x21, EntryType::kRegular, 0444},
      {kHostMsdos, 0x10, EntryType::kDirectory, 0777},
      {kHostMsdos, 0x11, EntryType::kDirectory, 0555},
      {kHostNtfs, 0x10, EntryType::kDirectory, 0777},
      {kHostVfat, 0x00, EntryType::kRegular, 0666},
      // A DOS host's upper bits mean nothing, even when they look like a UNIX link.
      {kHostMsdos, 0120777u << 16, EntryType::kRegular, 0666},
      {kHostUnix, 0100755u << 16, EntryType::kRegular, 0755},
      {kHostUnix, 0104711u << 16, EntryType::kRegular, 0711},
      {kHostUnix, 0100644u << 16 | 0x01, EntryType::kRegular, 0644},
      {kHostOsx, 0040700u << 16, EntryType::kDirectory, 0700},
      {kHostUnix, 0120777u << 16, EntryType::kSymlink, 0777},
      {kHostUnix, 0010644u << 16, EntryType::kSpecial, 0644},
      {kHostUnix, 0020600u << 16, EntryType::kSpecial, 0600},
      {kHostUnix, 0060600u << 16, EntryType::kSpecial, 0600},
      {kHostUnix, 0140755u << 16, EntryType::kSpecial, 0755},
      {kHostUnix, 0000644u << 16, EntryType::kRegular, 0644},
      {kHostUnix, 0170644u << 16, EntryType::kRegular, 0644},
      {kHostUnix, 0x10, EntryType::kRegular, 0},
      {10, 0100755u << 16, EntryType::kRegular, 0},
      {255, 0x10, EntryType::kRegular, 0},
  };
  for (const Case& c : cases) {
    const EntryMode mode = ModeFromAttributes(c.host, c.external);
    // The cast prints the host as a number, since a std::uint8_t would be written as a character.
    // std::oct comes after it, so only the attributes are printed in octal.
    EXPECT_EQ(mode.type, c.type) << "host " << int(c.host) << std::oct << " attributes " << c.external;
    EXPECT_EQ(mode.permissions, c.permissions) << "host " << int(c.host) << std::oct << " attributes " << c.external;
  }
}

// ---- Name rules ----

TEST(EntryRulesTest, AnEntryGetsTheMessageOfTheFirstRuleItBreaks) {
  // These are only the beginnings of the messages; the check below appends a colon and the quoted
  // name as it stands in the archive, including any trailing slash.
  const std::string unsafe = "unsafe archive path";
  const std::string ambiguous = "ambiguous archive path";
  const std::string reserved = "reserved archive filename";
  const std::string special = "archive links and special files are not supported";
  struct Case {
    std::string name;
    EntryType type;
    std::string error;  // empty: the entry passes
  };
  // The length limit is 239 bytes after one trailing slash is dropped: 239 letters plus "/" pass,
  // 240 letters do not. The name holding a NUL is built with an explicit length because a plain
  // literal would end at the NUL. A trailing slash lets a special file through as a directory, yet
  // does not help a symbolic link.
  const Case cases[] = {
      {"a", EntryType::kRegular, ""},
      {"a/b/c.txt", EntryType::kRegular, ""},
      {"..a", EntryType::kRegular, ""},
      {"a.b.c", EntryType::kRegular, ""},
      {" a", EntryType::kRegular, ""},
      {"a/", EntryType::kRegular, ""},
      {std::string(239, 'x'), EntryType::kRegular, ""},
      {std::string(239, 'x') + "/", EntryType::kDirectory, ""},
      // Safe paths only.
      {"", EntryType::kRegular, unsafe},
      {"/", EntryType::kDirectory, unsafe},
      {"a\\b", EntryType::kRegular, unsafe},
      {"c:evil", EntryType::kRegular, unsafe},
      {"/etc/passwd", EntryType::kRegular, unsafe},
      {"../evil", EntryType::kRegular, unsafe},
      {"a/../../evil", EntryType::kRegular, unsafe},
      {"a/../b", EntryType::kRegular, unsafe},
      {"..", EntryType::kDirectory, unsafe},
      {"./a", EntryType::kRegular, unsafe},
      {"a/.", EntryType::kRegular, unsafe},
      {"a//b", EntryType::kRegular, unsafe},
      {"a//", EntryType::kDirectory, unsafe},
      {std::string("a\0b", 3), EntryType::kRegular, unsafe},
      {std::string(240, 'x'), EntryType::kRegular, unsafe},
      // Trailing dots and spaces, in any element.
      {"a.", EntryType::kRegular, ambiguous},
      {"b ", EntryType::kRegular, ambiguous},
      {"...", EntryType::kRegular, ambiguous},
      {"dir./file", EntryType::kRegular, ambiguous},
      {"dir/sub /file", EntryType::kRegular, ambiguous},
      {"dir. /", EntryType::kDirectory, ambiguous},
      // Device names, whatever the extension, letter case or position.
      {"CON", EntryType::kRegular, reserved},
      {"con.txt", EntryType::kRegular, reserved},
      {"Aux", EntryType::kRegular, reserved},
      {"nul.tar.gz", EntryType::kRegular, reserved},
      {"PRN/", EntryType::kDirectory, reserved},
      {"COM1", EntryType::kRegular, reserved},
      {"lpt9.log", EntryType::kRegular, reserved},
      {"COM0", EntryType::kRegular, reserved},
      {"CON/readme", EntryType::kRegular, reserved},
      {"a/b/cOm7.x/c", EntryType::kRegular, reserved},
      // Windows also takes these for devices: a file so named would be
      // created, but the game could not open it.
      {"CONIN$", EntryType::kRegular, reserved},
      {"conout$.txt", EntryType::kRegular, reserved},
      {"COM\u00b9", EntryType::kRegular, reserved},
      {"d/LPT\u00b3.txt", EntryType::kRegular, reserved},
      {"lpt\u00b2/", EntryType::kDirectory, reserved},
      {"COM\u2074", EntryType::kRegular, ""},
      {"CONIN", EntryType::kRegular, ""},
      {"CONIN$$", EntryType::kRegular, ""},
      {"console", EntryType::kRegular, ""},
      {"COM10", EntryType::kRegular, ""},
      {"LPT", EntryType::kRegular, ""},
      {"CONX", EntryType::kRegular, ""},
      {"COMX", EntryType::kRegular, ""},
      {"xCON", EntryType::kRegular, ""},
      {".con", EntryType::kRegular, ""},
      // Each element is tested fully before the next one.
      {"CON./x", EntryType::kRegular, ambiguous},
      {"CON/x.", EntryType::kRegular, reserved},
      // Types, after the name rules.
      {"link", EntryType::kSymlink, special},
      {"link/", EntryType::kSymlink, special},
      {"pipe", EntryType::kSpecial, special},
      {"pipe/", EntryType::kSpecial, ""},
      {"dir", EntryType::kDirectory, ""},
      {"../link", EntryType::kSymlink, unsafe},
      {"AUX", EntryType::kSymlink, reserved},
      {"link.", EntryType::kSpecial, ambiguous},
  };
  // Both platforms must give the same answer for the whole table; rules that differ between them
  // are tested separately below.
  for (const char* platform : {"windows-amd64", "darwin-universal"}) {
    for (const Case& c : cases) {
      // The rules object remembers the names it has accepted, so each case needs a new one. With a
      // shared object "a/" would be refused as a duplicate of the earlier "a".
      EntryRules rules(platform);
      const auto checked = rules.Check(c.name, c.type);
      EXPECT_EQ(checked ? "" : checked.error().message(), c.error.empty() ? "" : c.error + ": " + Quote(c.name))
          << platform << " name \"" << c.name << "\"";
    }
  }
}

// What Windows cannot create, or opens as something else, is refused for a
// Windows release only; what every platform refuses stays refused on macOS.
TEST(EntryRulesTest, NamesWindowsCannotCreateAreRefusedForWindowsReleasesNamingWhy) {
  struct Case {
    std::string name;
    std::string windows;  // the message for "windows-amd64"; empty: it passes
    std::string mac;      // the same for "darwin-universal"
  };
  // The parameter "shown" is already in its escaped form, so a tab is passed as a backslash and a
  // t. Only the first offending character is named: "lt<gt>" is reported for "<" although it also
  // holds ">".
  const auto why = [](std::string_view name, std::string_view shown) {
    return "unsafe archive path: " + Quote(name) + " (Windows cannot create a name holding \"" + std::string(shown) +
           "\")";
  };
  const auto reserved = [](std::string_view name) { return "reserved archive filename: " + Quote(name); };
  // An empty third column marks a name that only a Windows release refuses. Spaces count against a
  // device name only between the name and its extension: "AUX .dat" is reserved everywhere, while
  // " AUX.dat" and "AUX x.dat" pass. The refused control characters shown here end at 0x1f, and
  // 0x7f is allowed.
  const Case cases[] = {
      {"data/qu?est.dat", why("data/qu?est.dat", "?"), ""},
      {"a*b", why("a*b", "*"), ""},
      {"pipe|name", why("pipe|name", "|"), ""},
      {"lt<gt>", why("lt<gt>", "<"), ""},
      {"gt>", why("gt>", ">"), ""},
      {"quote\"d", why("quote\"d", "\\\""), ""},
      {"tab\there", why("tab\there", "\\t"), ""},
      {"bell\x07/x", why("bell\x07/x", "\\a"), ""},
      {"d\x1f/", why("d\x1f/", "\\x1f"), ""},
      {"dir?/file", why("dir?/file", "?"), ""},
      // Windows drops the spaces before the extension of a device name.
      {"AUX .dat", reserved("AUX .dat"), reserved("AUX .dat")},
      {"CON .txt", reserved("CON .txt"), reserved("CON .txt")},
      {"data/nul  .x.y", reserved("data/nul  .x.y"), reserved("data/nul  .x.y")},
      {"com1 .log/f", reserved("com1 .log/f"), reserved("com1 .log/f")},
      // Not devices, and allowed everywhere.
      {" AUX.dat", "", ""},
      {"AUX x.dat", "", ""},
      {"a\x7f", "", ""},
      {"caf\xc3\xa9 #1 & [2] {3} 'x' ~%$!@=+;,", "", ""},
      // Refused everywhere already.
      {"c:d", "unsafe archive path: \"c:d\"", "unsafe archive path: \"c:d\""},
      {"a\\b", "unsafe archive path: \"a\\\\b\"", "unsafe archive path: \"a\\\\b\""},
  };
  for (const Case& c : cases) {
    // Each platform gets its own rules object, because feeding the same name twice to one object
    // would add a duplicate error.
    EntryRules windows("windows-amd64");
    const auto on_windows = windows.Check(c.name, EntryType::kRegular);
    EXPECT_EQ(on_windows ? "" : on_windows.error().message(), c.windows) << Quote(c.name);
    EntryRules mac("darwin-universal");
    const auto on_mac = mac.Check(c.name, EntryType::kRegular);
    EXPECT_EQ(on_mac ? "" : on_mac.error().message(), c.mac) << Quote(c.name);
  }
}

TEST(EntryRulesTest, ATrailingSlashMakesADirectoryAndIsDroppedFromTheName) {
  EntryRules rules("windows-amd64");
  // The slash wins over the type: an entry declared as a regular file is still a directory when
  // its name ends in one.
  auto directory = rules.Check("d/", EntryType::kRegular);
  ASSERT_TRUE(directory);
  EXPECT_EQ(directory->name, "d");
  EXPECT_TRUE(directory->directory);
  // The same rules object has already accepted "d", which shows that a directory and a file below
  // it do not collide.
  auto file = rules.Check("d/f", EntryType::kRegular);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name, "d/f");
  EXPECT_FALSE(file->directory);
  // Without a slash the declared type alone makes the directory, as happens with archives from DOS
  // hosts.
  auto dos_directory = rules.Check("e", EntryType::kDirectory);
  ASSERT_TRUE(dos_directory);
  EXPECT_TRUE(dos_directory->directory);
}

TEST(EntryRulesTest, NamesThatDifferOnlyInUnicodeLetterCaseAreDuplicates) {
  struct Case {
    std::string first, second;
    bool duplicate;
  };
  // Names are compared after the trailing slash is dropped and letters are lower-cased, so "d/"
  // and "d" collide. Undecodable bytes become one U+FFFD each: the two bytes E2 82 match FF FF,
  // which has as many replacements, but not a single FF.
  const Case cases[] = {
      {"d/", "d/f", false},
      {"d/", "d", true},
      {"d", "d/", true},
      {"readme.txt", "README.TXT", true},
      {"Data/Level.json", "data/level.JSON", true},
      {"\xc3\x84", "\xc3\xa4", true},                                                                  // Ä ä
      {"\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91", "\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1", true},  // ΣΟΦΙΑ σοφια
      {"\xd0\x96\xd0\xa3\xd0\x9a", "\xd0\xb6\xd1\x83\xd0\xba", true},                                  // ЖУК жук
      {"\xc4\xb0", "i", true},                         // İ lower-cases to i
      {"\xe2\x84\xaa", "k", true},                     // KELVIN SIGN lower-cases to k
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true},  // Deseret: four-byte letters
      {"\xcf\x82", "\xcf\x83", false},                 // ς and σ stay apart
      {"\xc3\x9f", "ss", false},                       // ß has no one-letter lower case
      {"\xff", "\xfe", true},                          // stray bytes both read as U+FFFD
      {"\xff", "\xef\xbf\xbd", true},                  // and equal U+FFFD itself
      {"\xe2\x82", "\xff\xff", true},                  // a cut sequence: one U+FFFD per byte
      {"\xe2\x82", "\xff", false},
      {"\xc0\xaf", "\xff\xff", true},                  // overlong form
      {"\xed\xa0\x80", "\xff\xff\xff", true},          // surrogate
      {"\xf4\x90\x80\x80", "\xff\xff\xff\xff", true},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    EntryRules rules("windows-amd64");
    // The first name has to pass by itself, so that an error for the second can only come from the
    // pair. The slash-free key is internal: the message quotes the second name as it was written.
    ASSERT_TRUE(rules.Check(c.first, EntryType::kRegular)) << c.first;
    const auto second = rules.Check(c.second, EntryType::kRegular);
    EXPECT_EQ(second ? "" : second.error().message(), c.duplicate ? "duplicate archive entry: " + Quote(c.second) : "")
        << "\"" << c.first << "\" then \"" << c.second << "\"";
  }
}

TEST(EntryRulesTest, LowerCasingMapsEveryCodePointAndReadsStrayBytesAsReplacements) {
  EXPECT_EQ(LowerCaseName("ABC/xyz-09"), "abc/xyz-09");
  EXPECT_EQ(LowerCaseName("\xc3\x84\xc3\x96\xc3\x9c"), "\xc3\xa4\xc3\xb6\xc3\xbc");
  // The result may be shorter or longer than the input. Here two bytes become one, while in the
  // next line four bytes become eight, since each stray byte turns into the three-byte U+FFFD.
  EXPECT_EQ(LowerCaseName("\xc4\xb0"), "i");
  // The "z" after the cut sequence survives, so decoding resumes right after the stray bytes and
  // does not swallow the next character.
  EXPECT_EQ(LowerCaseName("a\xe2\x82z"), "a\xef\xbf\xbd\xef\xbf\xbdz");
  EXPECT_EQ(LowerCaseName("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");  // a valid four-byte form stays
}

// ---- Unpacking ----

TEST_F(ExtractTest, UnpacksDirectoriesAndFilesWithFixedModes) {
  // The mix covers different hosts, stored and deflated data, and a file whose parent directories
  // have no entries of their own. The numbers after the data are the compression method (0 stored,
  // 8 deflated), the host and the external attributes.
  std::vector<ZipItem> items = {
      UnixDirectory("bin/"),
      UnixEntry("bin/game", "#!/bin/sh\n", 0100755),
      UnixEntry("bin/owner-only", "x", 0100700),
      UnixEntry("readme.txt", "hello", 0100644),
      UnixEntry("secret", "s", 0100600),
      UnixEntry("deep/er/file", std::string(100000, 'z')),
      UnixEntry("empty", ""),
      DosEntry("dos.txt", "dos"),
      DosEntry("dos-readonly.txt", "ro", 0x21),
      DosEntry("dosdir/", "", 0x10),
      DosEntry("dosdir2", "", 0x10),
      ZipItem{"ntfs.exe", "ntfs", 8, kHostNtfs, 0x20},
      ZipItem{"other-host", "other", 8, 10, 0100755u << 16},
      ZipItem{"stored", "kept as is", 0, kHostUnix, 0100644u << 16},
  };
  ASSERT_EQ(Message(Unpack(items)), "");
  // The archive's own bits only choose between two file modes. An owner execute bit is enough for
  // the executable one, so 0700 becomes 0755, while 0600 becomes 0644. "ntfs.exe" stays plain
  // because its host carries no execute bit and the extension is not considered. "other-host"
  // stays plain because the mode of an unrecognised host is ignored.
  const std::map<std::string, Node> expected = {
      {"bin", {'d', kDirectoryMode, ""}},
      {"bin/game", {'f', kExecutableMode, "#!/bin/sh\n"}},
      {"bin/owner-only", {'f', kExecutableMode, "x"}},
      {"readme.txt", {'f', kFileMode, "hello"}},
      {"secret", {'f', kFileMode, "s"}},
      {"deep", {'d', kDirectoryMode, ""}},
      {"deep/er", {'d', kDirectoryMode, ""}},
      {"deep/er/file", {'f', kFileMode, std::string(100000, 'z')}},
      {"empty", {'f', kFileMode, ""}},
      {"dos.txt", {'f', kFileMode, "dos"}},
      {"dos-readonly.txt", {'f', kFileMode, "ro"}},
      {"dosdir", {'d', kDirectoryMode, ""}},
      {"dosdir2", {'d', kDirectoryMode, ""}},
      {"ntfs.exe", {'f', kFileMode, "ntfs"}},
      {"other-host", {'f', kFileMode, "other"}},
      {"stored", {'f', kFileMode, "kept as is"}},
  };
  // Comparing the complete map also catches objects that should not have been created.
  EXPECT_EQ(Tree(destination()), expected);
}

TEST_F(ExtractTest, LargeFilesArriveWhole) {
  // Several copy chunks of data that do not compress to nothing.
  std::mt19937 random(1);
  std::string data(3 << 20, '\0');
  // Sixteen random letters carry four bits per byte, so deflate can save roughly half and both the
  // compressed and the unpacked data stay large. The fixed seed keeps the data the same on every
  // run.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(random() % 16 + 'a');
  // The limit equals the size of the two files together, 6291456 bytes, so this also passes
  // exactly at the limit.
  ASSERT_EQ(Message(Unpack({UnixEntry("big.bin", data), ZipItem{"big-stored", data, 0}}, 2 * data.size())), "");
  EXPECT_EQ(ReadFile(destination() / "big.bin"), data);
  EXPECT_EQ(ReadFile(destination() / "big-stored"), data);
}

// Every name and type is checked before anything is written: a refused
// archive leaves nothing behind, and the message names the entry.
TEST_F(ExtractTest, RefusedEntriesLeaveNothingWrittenAndAreNamed) {
  struct Case {
    std::vector<ZipItem> items;
    std::string error;
    std::string refused;  // the entry the message names
    // The default initialiser lets the rows for rules that give no reason leave this field out.
    std::string why{};    // and why, for a rule of Windows names
  };
  const std::string special = "archive links and special files are not supported";
  // Several rows put an acceptable entry before the refused one. If names were checked only as
  // files are written, that first entry would already be on disk when the refusal came. In the row
  // with the link, the link itself is refused before the entry below it is considered.
  const Case cases[] = {
      {{UnixEntry("a", "1"), UnixEntry("../evil", "x")}, "unsafe archive path", "../evil"},
      {{UnixEntry("a/../../evil", "x")}, "unsafe archive path", "a/../../evil"},
      {{UnixEntry("/tmp/evil", "x")}, "unsafe archive path", "/tmp/evil"},
      {{UnixEntry("..\\evil", "x")}, "unsafe archive path", "..\\evil"},
      {{UnixEntry("C:evil", "x")}, "unsafe archive path", "C:evil"},
      {{UnixEntry("a//b", "x")}, "unsafe archive path", "a//b"},
      // A link, and a file that would be written through it.
      {{UnixEntry("link", "/tmp", 0120777), UnixEntry("link/evil", "x")}, special, "link"},
      {{UnixEntry("link/", "", 0120777)}, special, "link/"},
      {{UnixEntry("pipe", "", 0010644)}, special, "pipe"},
      {{UnixEntry("socket", "", 0140755)}, special, "socket"},
      {{UnixEntry("device", "", 0020644)}, special, "device"},
      {{UnixEntry("disk", "", 0060644)}, special, "disk"},
      {{UnixDirectory("d/"), UnixEntry("d", "x")}, "duplicate archive entry", "d"},
      {{UnixEntry("readme.txt", "1"), UnixEntry("README.TXT", "2")}, "duplicate archive entry", "README.TXT"},
      {{UnixEntry("\xc3\x84", "1"), UnixEntry("\xc3\xa4", "2")}, "duplicate archive entry", "\xc3\xa4"},
      // Where names are Unicode, the stray byte arrives as U+FFFD.
      {{UnixEntry("\xff", "1"), UnixEntry("\xfe", "2")}, "duplicate archive entry", "\xfe"},
      {{UnixEntry("ok/file.", "x")}, "ambiguous archive path", "ok/file."},
      {{UnixEntry("CON/readme", "x")}, "reserved archive filename", "CON/readme"},
      // What Windows cannot create, after a file that would have been written first.
      {{UnixEntry("Quellstorm.exe", "MZ"), UnixEntry("data/qu?est.dat", "x")},
       "unsafe archive path",
       "data/qu?est.dat",
       "Windows cannot create a name holding \"?\""},
      {{UnixEntry("Quellstorm.exe", "MZ"), UnixEntry("AUX .dat", "x")}, "reserved archive filename", "AUX .dat"},
  };
  for (const Case& c : cases) {
    fs::remove_all(destination());
    fs::create_directory(destination());
    // The reason, where there is one, follows the quoted name in parentheses, in the same form
    // that EntryRules produces.
    const std::string why = c.why.empty() ? "" : " (" + c.why + ")";
    EXPECT_EQ(Message(Unpack(c.items)), c.error + ": " + Quote(c.refused) + why) << c.items.back().name;
    EXPECT_TRUE(fs::is_empty(destination())) << c.items.back().name;
    // Nothing beside the destination: the root holds only the archive and it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 2);
  }
}

TEST_F(ExtractTest, AnEntryWithAPipeTypeAndATrailingSlashBecomesADirectory) {
  // The slash turns the special type into a directory, so the same type that is refused as "pipe"
  // is accepted here. The 0755 of the result is the fixed directory mode and is not taken from the
  // entry.
  ASSERT_EQ(Message(Unpack({UnixEntry("pipe/", "", 0010755)})), "");
  EXPECT_EQ(Tree(destination()), (std::map<std::string, Node>{{"pipe", {'d', kDirectoryMode, ""}}}));
}

TEST_F(ExtractTest, ThirtyThousandEntriesUnpackAndOneMoreUnpacksNothing) {
  std::vector<ZipItem> items;
  for (int i = 0; i < 30000; ++i) {
    // Empty stored entries keep the run quick, and ten shared directories keep each directory
    // small. The directories have no entries of their own, so they do not count towards the number
    // of entries.
    items.push_back(ZipItem{"d" + std::to_string(i % 10) + "/f" + std::to_string(i), "", 0});
  }
  ASSERT_EQ(Message(Unpack(items)), "");
  // 30000 files and the 10 directories made for them.
  EXPECT_EQ(Tree(destination()).size(), 30010u);

  fs::remove_all(destination());
  fs::create_directory(destination());
  items.push_back(ZipItem{"last", "", 0});
  EXPECT_EQ(Message(Unpack(items)), "too many archive entries");
  // The count is checked before the first write, so the thousands of acceptable entries before the
  // last one leave no trace.
  EXPECT_TRUE(fs::is_empty(destination()));
}

TEST_F(ExtractTest, TheUnpackedLimitHoldsTheSumOfFileSizes) {
  // The files add up to 100 + 200 + 300 = 600 bytes and the directory adds nothing.
  const std::vector<ZipItem> items = {
      UnixEntry("a", std::string(100, 'a')),
      UnixDirectory("d/"),
      UnixEntry("d/b", std::string(200, 'b')),
      UnixEntry("d/c", std::string(300, 'c')),
  };
  // A sum equal to the limit is still accepted.
  ASSERT_EQ(Message(Unpack(items, 600)), "");

  fs::remove_all(destination());
  fs::create_directory(destination());
  // The limit is applied file by file: "a" and "d/b" bring the sum to 300, and "d/c" would raise
  // it to 600, above 599, so it is not created. What was written before stays on disk, and
  // removing it is left to the caller.
  EXPECT_EQ(Message(Unpack(items, 599)), "archive exceeds unpacked limit");
  std::vector<std::string> written;
  for (const auto& [name, node] : Tree(destination())) written.push_back(name);
  EXPECT_EQ(written, (std::vector<std::string>{"a", "d", "d/b"}));
}

TEST_F(ExtractTest, AFileLargerThanTheWholeLimitIsNeverCreated) {
  // One file of 1000 bytes is over the limit of 999 by itself. Not even its parent "sub" appears,
  // so this size check comes before parents are made.
  EXPECT_EQ(Message(Unpack({UnixEntry("sub/big", std::string(1000, 'x'))}, 999)), "archive exceeds unpacked limit");
  EXPECT_TRUE(fs::is_empty(destination()));
}

TEST_F(ExtractTest, OnlyStoredAndDeflatedDataOpen) {
  // Data written stored, then marked bzip2, LZMA, xz and PPMd: the method
  // alone refuses them, whatever codecs the reader was built with.
  ASSERT_TRUE(testing::WriteZip(archive(), {ZipItem{"sub/dir/packed", std::string(5000, 'p'), 0}}));
  for (std::uint16_t method : {12, 14, 95, 98}) {
    // The archive is read again in each round and both method fields are overwritten, so the value
    // saved by the previous round does not matter.
    ZipBytes bytes(archive());
    bytes.Put16(bytes.Central("sub/dir/packed") + testing::kCentralMethod, method);
    // The local header is changed along with the central record so that the two agree and the
    // method is the only thing left to object to.
    bytes.Put16(bytes.Local("sub/dir/packed") + testing::kLocalMethod, method);
    ASSERT_TRUE(bytes.Save(archive()));
    fs::remove_all(destination());
    fs::create_directory(destination());
    EXPECT_EQ(Message(extract(archive(), destination(), 1 << 20, "windows-amd64")),
              ReaderError("sub/dir/packed", "Compression method not supported"))
        << method;
    // The parents come first, the data are opened after them.
    EXPECT_EQ(Tree(destination()), (std::map<std::string, Node>{{"sub", {'d', kDirectoryMode, ""}},
                                                                {"sub/dir", {'d', kDirectoryMode, ""}}}));
  }
}

TEST_F(ExtractTest, EncryptedEntriesAreRefusedWhenOpened) {
  ASSERT_TRUE(testing::WriteZip(archive(), {UnixEntry("dir/secret", "s")}));
  ZipBytes bytes(archive());
  // Only the flags in the central record are changed, and that is enough for the reader to refuse
  // the entry.
  bytes.Put16(bytes.Central("dir/secret") + testing::kCentralFlags, 1);  // traditional PKWARE encryption
  ASSERT_TRUE(bytes.Save(archive()));
  EXPECT_EQ(Message(extract(archive(), destination(), 100, "windows-amd64")),
            ReaderError("dir/secret", "Encryption method not supported"));
  EXPECT_TRUE(fs::is_directory(destination() / "dir"));
  // The entry is opened for reading before its output file is created, so a refusal at this point
  // leaves the parent directory but no empty file.
  EXPECT_FALSE(fs::exists(destination() / "dir/secret"));
}

// One damaged archive: how it is broken and what the reader says.
struct Damage {
  std::string label;
  std::uint16_t method;
  std::string data;
  // Receives the offsets of the entry's central record and of its first data byte, so a patch can
  // damage either the declared values or the data.
  std::function<void(ZipBytes&, std::size_t central, std::size_t data_offset)> patch;
  // Only the reader's own text; ReaderError adds the archive path and the entry name.
  std::string error;
};

std::vector<Damage> Damages() {
  const std::string text(50000, 't');
  std::string mixed;
  std::mt19937 random(7);
  // Forty different symbols in random order compress only partly, so the deflated stream stays
  // long enough to lose 100 bytes from its end. The fixed seed makes the damage the same on every
  // run.
  for (int i = 0; i < 70000; ++i) mixed.push_back(static_cast<char>(random() % 40 + '0'));
  const auto add_to_central = [](std::size_t field, std::int64_t delta) {
    // The field and the delta are captured by value because the patch runs after this outer call
    // has returned.
    return [field, delta](ZipBytes& bytes, std::size_t central, std::size_t) {
      // The sum is formed in 64 bits and then cut to 32, so a delta of -1 works, and a CRC of
      // 0xFFFFFFFF plus 1 wraps to 0.
      bytes.Put32(central + field, static_cast<std::uint32_t>(bytes.Get32(central + field) + delta));
    };
  };
  // Each row breaks one thing. Adding 1 to the declared size of 50000 makes the data end too
  // early, and subtracting 1 leaves a byte over; both count as inconsistent. Shortening the
  // compressed size cuts the input before the deflate stream ends. In the last row the low three
  // bits of the first byte mark a final block of the reserved type 3, which no decoder may accept.
  return {
      {"stored, wrong CRC", 0, text, add_to_central(testing::kCentralCrc, 1), "CRC error"},
      {"deflated, wrong CRC", 8, mixed, add_to_central(testing::kCentralCrc, 1), "CRC error"},
      {"stored, a byte changed", 0, text,
       [](ZipBytes& bytes, std::size_t, std::size_t data) { bytes.bytes()[data + 10] = 'u'; }, "CRC error"},
      {"stored, data shorter than declared", 0, text, add_to_central(testing::kCentralSize, 1),
       "Zip archive inconsistent"},
      {"stored, data longer than declared", 0, text, add_to_central(testing::kCentralSize, -1),
       "Zip archive inconsistent"},
      {"deflated, data shorter than declared", 8, mixed, add_to_central(testing::kCentralSize, 1),
       "Zip archive inconsistent"},
      {"deflated, data longer than declared", 8, mixed, add_to_central(testing::kCentralSize, -1),
       "Zip archive inconsistent"},
      {"stored, declared empty", 0, text,
       [](ZipBytes& bytes, std::size_t central, std::size_t) { bytes.Put32(central + testing::kCentralSize, 0); },
       "Zip archive inconsistent"},
      {"deflated, declared empty", 8, mixed,
       [](ZipBytes& bytes, std::size_t central, std::size_t) { bytes.Put32(central + testing::kCentralSize, 0); },
       "Zip archive inconsistent"},
      {"deflated, stream cut short", 8, mixed, add_to_central(testing::kCentralCompressedSize, -100),
       "Premature end of file"},
      {"deflated, invalid block type", 8, mixed,
       [](ZipBytes& bytes, std::size_t, std::size_t data) { bytes.bytes()[data] = 0x07; }, "Compressed data invalid"},
  };
}

// Offset of the first data byte of `name` in `bytes`, as the local header places it.
std::size_t DataOffset(ZipBytes& bytes, std::string_view name) {
  const std::size_t local = bytes.Local(name);
  // One 32-bit read covers two adjacent 16-bit fields: the name length in the low half and the
  // length of the extra field in the high half. For "dir/entry" without an extra field the value
  // is 9, so the data start nine bytes after the name does. The lengths must come from the local
  // header, since the central record may carry an extra field of another length.
  const std::uint32_t lengths = bytes.Get32(local + 26);
  return local + testing::kLocalName + (lengths & 0xFFFF) + (lengths >> 16);
}

TEST_F(ExtractTest, DamagedDataFailWithTheReadersErrorOnEveryDecoder) {
  for (const Damage& damage : Damages()) {
    ASSERT_TRUE(testing::WriteZip(archive(), {ZipItem{"dir/entry", damage.data, damage.method}}));
    ZipBytes bytes(archive());
    // Both offsets are worked out before the patch runs, so they describe the intact archive.
    damage.patch(bytes, bytes.Central("dir/entry"), DataOffset(bytes, "dir/entry"));
    ASSERT_TRUE(bytes.Save(archive()));

    fs::remove_all(destination());
    fs::create_directory(destination());
    EXPECT_EQ(Message(extract(archive(), destination(), 1 << 20, "windows-amd64")),
              ReaderError("dir/entry", damage.error))
        << damage.label;

    // The loop above this point shows what extract reports with the decoder it picks itself; here
    // the same archive goes through each available backend, which must word the error identically.
    for (InflateBackend backend : InflateBackends()) {
      auto zip = ZipArchive::Open(archive());
      ASSERT_TRUE(zip) << zip.error().message();
      auto entry = zip->entry(0);
      ASSERT_TRUE(entry);
      EntryDecoder decoder(NewInflater(backend));
      auto data = EntryData::Open(*zip, *entry, decoder);
      ASSERT_TRUE(data);
      // The buffer is far smaller than the data, so the damage is met across many calls: 50000
      // stored bytes need 50 full buffers before the end can be judged.
      std::vector<std::byte> buffer(1000);
      std::string error;
      // Reading goes on until an error or a read of zero bytes, which marks the end. Damage that
      // goes unnoticed leaves the error empty and fails the comparison below.
      for (;;) {
        auto read = data->Read(buffer);
        if (!read) error = read.error().message();
        if (!read || *read == 0) break;
      }
      EXPECT_EQ(error, ReaderError("dir/entry", damage.error)) << damage.label << ", backend " << int(backend);
    }
  }
}

TEST_F(ExtractTest, DataThatExpandPastTheirDeclaredSizeStopAtThatSize) {
  // 64 MiB of zeros deflate to some 64 KiB: a bomb that declares 1000 bytes.
  ASSERT_TRUE(testing::WriteZip(archive(), {ZipItem{"bomb", std::string(64 << 20, '\0'), 8}}));
  ZipBytes bytes(archive());
  // The declared 1000 bytes pass the 1 MiB limit given to extract, so the limit does not stop this
  // entry. The reader has to notice that the stream holds more than was declared.
  bytes.Put32(bytes.Central("bomb") + testing::kCentralSize, 1000);
  ASSERT_TRUE(bytes.Save(archive()));
  EXPECT_EQ(Message(extract(archive(), destination(), 1 << 20, "windows-amd64")),
            ReaderError("bomb", "Zip archive inconsistent"));
  // The partly written file remains, but it never grows past the declared size.
  EXPECT_LE(fs::file_size(destination() / "bomb"), 1000u);
}

TEST_F(ExtractTest, AnArchiveThatCannotBeReadGivesTheReadersError) {
  const std::string missing = Message(extract(dir() / "missing.zip", destination(), 100, "windows-amd64"));
  // No entry is involved yet, so the message names only the archive.
  EXPECT_EQ(missing, "zip " + platform::PathText(dir() / "missing.zip") + ": No such file");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before extract opens it.
  std::ofstream(archive()) << "this is not a zip archive at all, only some text";
  EXPECT_EQ(Message(extract(archive(), destination(), 100, "windows-amd64")),
            "zip " + platform::PathText(archive()) + ": Not a zip archive");
  EXPECT_TRUE(fs::is_empty(destination()));
}

TEST_F(ExtractTest, ReleasesMadeByRealToolsUnpackTheSameWay) {
  const std::string tools[] = {"zip", "zip-fz", "bsdtar", "7z", "python-dos"};
  std::map<std::string, std::map<std::string, Node>> trees;
  for (const std::string& tool : tools) {
    const fs::path into = dir() / tool;
    fs::create_directory(into);
    // 5641 is exactly what the files of the release hold in total, as the run with 5640 at the end
    // of this test shows.
    ASSERT_EQ(Message(extract(kTestData / ("release-" + tool + ".zip"), into, 5641, "windows-amd64")), "") << tool;
    trees[tool] = Tree(into);
  }
  // The reference into the map stays valid while trees are looked up below, since std::map does
  // not move its elements on insertion.
  const auto& reference = trees["zip"];
  ASSERT_EQ(reference.size(), 8u);
  EXPECT_EQ(reference.at("Quellstorm.exe").mode, kExecutableMode);
  EXPECT_EQ(reference.at("Quellstorm.exe").content.size(), 1522u);
  // The literal is split because the "e" after \x9f would otherwise be read as a further
  // hexadecimal digit of the escape.
  EXPECT_EQ(reference
                .at("data/Stra\xc3\x9f"
                    "e.txt")
                .content,
            "street\n");
  EXPECT_EQ(reference.at("empty.txt"), (Node{'f', kFileMode, ""}));
  EXPECT_EQ(reference.at("data/levels"), (Node{'d', kDirectoryMode, ""}));
  for (const char* tool : {"zip-fz", "bsdtar", "7z"}) EXPECT_EQ(trees[tool], reference) << tool;
  // An MS-DOS host has no execute bit: the same release with every file plain.
  auto dos = reference;
  // Only regular files change. Directories keep their mode, because it is fixed and does not
  // depend on the host.
  for (auto& [name, node] : dos) {
    if (node.type == 'f') node.mode = kFileMode;
  }
  EXPECT_EQ(trees["python-dos"], dos);
  // One byte less than the files hold is over the limit for every tool.
  for (const std::string& tool : tools) {
    // A separate directory keeps this run away from the complete tree that the first loop unpacked
    // for the same tool.
    const fs::path into = dir() / (tool + "-limited");
    fs::create_directory(into);
    EXPECT_EQ(Message(extract(kTestData / ("release-" + tool + ".zip"), into, 5640, "windows-amd64")),
              "archive exceeds unpacked limit")
        << tool;
  }
}

// ---- Entry points ----

releases::Manifest ManifestFor(const std::string& platform) {
  // Only the platform and the entry point are filled in. The Windows entry point is a file, while
  // the one for macOS names a bundle directory.
  releases::Manifest manifest;
  manifest.Platform = platform;
  manifest.Entrypoint = platform == releases::kWindowsPlatform ? "Quellstorm.exe" : "Quellstorm.app";
  return manifest;
}

TEST_F(ExtractTest, TheEntrypointMustBeWhatThePlatformStarts) {
  // The local name hides the fixture's dir() for the rest of the test, so the helpers below work
  // inside the destination.
  const fs::path dir = destination();
  const auto file = [&](const std::string& name) { std::ofstream(dir / name) << "x"; };
  const auto directory = [&](const std::string& name) { fs::create_directory(dir / name); };
  // libstdc++ for mingw makes no symbolic links: there the link cases are left out.
  bool no_links = false;
  const auto link = [&](const std::string& target, const std::string& name) {
    std::error_code error;
    // The target is stored as given, so "real.exe" is resolved relative to the link's own
    // directory, and a target that does not exist is allowed.
    fs::create_symlink(target, dir / name, error);
    if (error == std::errc::function_not_supported) {
      no_links = true;
    } else {
      // ASSERT_FALSE returns only from this lambda, so the case goes on and its final comparison
      // still runs.
      ASSERT_FALSE(error) << name << ": " << error.message();
    }
  };
  const auto windows_release = [&] {
    file("Quellstorm.exe");
    file("Quellstorm.pck");
    file("QuellstormUpdater.exe");
  };
  struct Case {
    std::string label;
    std::string platform;
    // Runs inside the loop and not while the table is built, because the directory is emptied
    // before each case.
    std::function<void()> make;
    std::string error;
  };
  const std::string windows = releases::kWindowsPlatform;
  const std::string mac = releases::kMacPlatform;
  // The entry point is judged before the other files: with a directory in place of the game the
  // expected message concerns the game, although the updater is absent too. A dangling link counts
  // as present but of the wrong kind, so the check looks at the link itself and not at its target.
  const Case cases[] = {
      {"complete Windows release", windows, windows_release, ""},
      {"nothing", windows, [] {}, "release entrypoint missing"},
      {"no game", windows, [&] { file("Quellstorm.pck"), file("QuellstormUpdater.exe"); },
       "release entrypoint missing"},
      {"game is a directory", windows, [&] { directory("Quellstorm.exe"), file("Quellstorm.pck"); },
       "Windows entrypoint is not executable file"},
      {"game is a link", windows,
       [&] {
         // The pack and the updater are real files here, which leaves the link as the only thing
         // that can be refused.
         file("real.exe"), file("Quellstorm.pck"), file("QuellstormUpdater.exe");
         link("real.exe", "Quellstorm.exe");
       },
       "Windows entrypoint is not executable file"},
      {"dangling link", windows, [&] { link("gone.exe", "Quellstorm.exe"); },
       "Windows entrypoint is not executable file"},
      {"no updater", windows, [&] { file("Quellstorm.exe"), file("Quellstorm.pck"); },
       "Windows game pack or updater missing"},
      {"pack is a directory", windows,
       [&] { file("Quellstorm.exe"), directory("Quellstorm.pck"), file("QuellstormUpdater.exe"); },
       "Windows game pack or updater missing"},
      {"updater is a link", windows,
       [&] {
         // The link points to a real file, so the refusal shows that links are not followed for
         // the updater either.
         file("Quellstorm.exe"), file("Quellstorm.pck"), file("real.exe");
         link("real.exe", "QuellstormUpdater.exe");
       },
       "Windows game pack or updater missing"},
      {"bundle", mac, [&] { directory("Quellstorm.app"); }, ""},
      {"no bundle", mac, [] {}, "release entrypoint missing"},
      {"bundle is a file", mac, [&] { file("Quellstorm.app"); }, "Mac app bundle missing"},
      {"bundle is a link to a directory", mac,
       [&] {
         directory("real.app");
         link("real.app", "Quellstorm.app");
       },
       "Mac app bundle missing"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir);
    fs::create_directory(dir);
    // The flag is set by the link helper during make, so it has to be cleared first or one skipped
    // case would cause all later ones to be skipped.
    no_links = false;
    c.make();
    if (no_links) continue;
    EXPECT_EQ(Message(validateEntrypoint(dir, ManifestFor(c.platform))), c.error) << c.label;
  }
}

// ---- Decoders and handles ----

TEST(InflateTest, EveryDecoderInflatesRawDeflateAndComputesTheZipCrc) {
  const std::string text = "123456789";
  // 0xCBF43926 is the well-known check value of CRC-32 for the digits 1 to 9, so this pins
  // polynomial, bit order and final inversion at once.
  EXPECT_EQ(Crc32(0, std::as_bytes(std::span(text))), 0xCBF43926u);
  // Passing the result for "1234" as the start value for "56789" must equal the CRC of the whole,
  // which is what allows data to be summed piece by piece.
  EXPECT_EQ(Crc32(Crc32(0, std::as_bytes(std::span(text).first(4))), std::as_bytes(std::span(text).subspan(4))),
            0xCBF43926u);
  // A stored block with "abc", then a final fixed-Huffman block holding nothing.
  const unsigned char deflated[] = {0x00, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c', 0x03, 0x00};
  for (InflateBackend backend : InflateBackends()) {
    auto inflater = NewInflater(backend);
    ASSERT_TRUE(inflater);
    // The second round shows that Reset brings back a decoder that has already finished a stream.
    for (int round = 0; round < 2; ++round) {
      inflater->Reset();
      // Ten bytes of room for three bytes of output, so the decoder can reach the end of the
      // stream in one call without stopping for a full buffer.
      std::string out(10, '\0');
      auto step = inflater->Inflate(std::as_bytes(std::span(deflated)), std::as_writable_bytes(std::span(out)));
      ASSERT_TRUE(step) << int(backend);
      // All ten input bytes must be taken, including the empty final block that produces no
      // output.
      EXPECT_EQ(step->consumed, sizeof deflated);
      EXPECT_EQ(out.substr(0, step->produced), "abc") << int(backend);
      EXPECT_TRUE(step->finished) << int(backend);
    }
  }
}

// Whether this process holds `file` open.
bool Held(const fs::path& file) {
#ifdef _WIN32
  // Wine counts no handles, but the reader shares no deletion, so a file it
  // holds cannot be renamed.
  const fs::path moved = fs::path(file).concat(".moved");
  std::error_code error;
  // Success means that nobody holds the file; it is then renamed back, so the check leaves the
  // directory as it was.
  fs::rename(file, moved, error);
  if (error) return true;
  fs::rename(moved, file);
  return false;
#else
  // The links under /proc/self/fd show resolved paths, so the name is resolved too; otherwise a
  // temporary directory reached through a link would not match.
  const fs::path target = fs::canonical(file);
  for (const auto& descriptor : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // The error code overload keeps a descriptor that cannot be read from throwing. In that case
    // the returned path is empty and does not equal the target.
    if (fs::read_symlink(descriptor.path(), error) == target) return true;
  }
  return false;
#endif
}

TEST_F(ExtractTest, MovingAnArchiveOwnerOntoAnotherClosesTheOneItHeld) {
  const fs::path one = dir() / "one.zip";
  const fs::path two = dir() / "two.zip";
  ASSERT_TRUE(testing::WriteZip(one, {UnixEntry("a", "1")}));
  // The two archives differ in their number of entries, so size() can later tell which one an
  // owner holds.
  ASSERT_TRUE(testing::WriteZip(two, {UnixEntry("b", "2"), UnixEntry("c", "3")}));
  auto first = ZipArchive::Open(one);
  auto second = ZipArchive::Open(two);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(Held(one));
  EXPECT_TRUE(Held(two));
  *first = std::move(*second);
  // The assignment itself must close the first archive, without waiting for an owner to be
  // destroyed.
  EXPECT_FALSE(Held(one));
  EXPECT_TRUE(Held(two));
  // The moved-from owner is empty, so its destructor cannot close the archive a second time.
  EXPECT_EQ(second->get(), nullptr);
  EXPECT_EQ(first->size(), 2u);
  EXPECT_TRUE(first->close());
  EXPECT_FALSE(Held(two));
  EXPECT_TRUE(first->close());  // closing twice is harmless
}

TEST_F(ExtractTest, MovingAnEntryOwnerOntoAnotherClosesTheEntryItHeld) {
  // An entry holds no descriptor of its own: the sanitizer build's leak
  // check is what sees an entry that was never closed.
  ASSERT_TRUE(testing::WriteZip(archive(), {UnixEntry("a", "1"), UnixEntry("b", "2")}));
  auto zip = ZipArchive::Open(archive());
  ASSERT_TRUE(zip);
  // Both entries belong to the archive held by zip. It is declared before them and therefore
  // destroyed after them, so they are closed while the archive is still open.
  ZipFile first(zip_fopen_index(zip->get(), 0, 0));
  ZipFile second(zip_fopen_index(zip->get(), 1, 0));
  ASSERT_NE(first.get(), nullptr);
  // The raw handle is noted before the move, to prove afterwards that the same handle changed
  // owner and was not opened anew.
  zip_file_t* const held = second.get();
  first = std::move(second);
  EXPECT_EQ(first.get(), held);
  EXPECT_EQ(second.get(), nullptr);
  char byte = 0;
  // Reading the content of "b" shows that the handle survived the move and still works: the
  // assignment closed only the entry that first held before.
  EXPECT_EQ(zip_fread(first.get(), &byte, 1), 1);
  EXPECT_EQ(byte, '2');
  EXPECT_EQ(first.close(), 0);
  EXPECT_EQ(first.close(), 0);  // closing twice is harmless
}

}  // namespace
}  // namespace updater
