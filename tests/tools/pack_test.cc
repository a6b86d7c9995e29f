#include "tools/release/pack.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "internal/updater/extract.h"
#include "tests/tools/release_fixture.h"

namespace updater::tool {
namespace {

using PackTest = updater::testing::TempDirTest;

// Sets TZ for one scope: the archive's time stamps must not depend on it.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

TEST_F(PackTest, the_same_directory_packs_to_the_same_bytes_whatever_the_time_stamps_and_zone) {
  const fs::path game = dir() / "game";
  MakeGame(game);
  ASSERT_TRUE(Pack(game, dir() / "first.zip"));

  // Touch every file and pack again somewhere else on the globe.
  for (const auto& entry : fs::recursive_directory_iterator(game)) {
    fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::hours(1000));
  }
  {
    const ZoneScope zone("Pacific/Kiritimati");
    ASSERT_TRUE(Pack(game, dir() / "second.zip"));
  }
  const std::string first = ReadFile(dir() / "first.zip");
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, ReadFile(dir() / "second.zip"));
}

TEST_F(PackTest, the_updater_unpacks_the_archive_to_the_same_files_with_their_modes) {
  const fs::path game = dir() / "game";
  MakeGame(game);
  WriteText(game / "tools/run.sh", "#!/bin/sh\n", fs::perms(0700));  // any execute bit: 0755
  WriteText(game / "tools/notes.txt", "notes", fs::perms(0600));     // none: 0644
  fs::create_directories(game / "empty");
  auto packed = Pack(game, dir() / "game.zip");
  ASSERT_TRUE(packed) << packed.error().message();
  EXPECT_EQ(packed->entries, 10u);  // 6 files, 4 directories
  EXPECT_EQ(packed->archive_size, static_cast<std::int64_t>(fs::file_size(dir() / "game.zip")));

  const fs::path payload = dir() / "payload";
  fs::create_directory(payload);
  ASSERT_TRUE(extract(dir() / "game.zip", payload, packed->unpacked_size, "windows-amd64"));
  for (const auto& entry : fs::recursive_directory_iterator(game)) {
    const fs::path relative = fs::relative(entry.path(), game);
    const fs::path unpacked = payload / relative;
    ASSERT_TRUE(fs::exists(unpacked)) << relative;
    if (entry.is_directory()) {
      EXPECT_TRUE(fs::is_directory(unpacked)) << relative;
      continue;
    }
    EXPECT_EQ(ReadFile(unpacked), ReadFile(entry.path())) << relative;
    const bool executable = (entry.status().permissions() & fs::perms(0111)) != fs::perms::none;
    EXPECT_EQ(fs::status(unpacked).permissions(), fs::perms(executable ? 0755 : 0644)) << relative;
  }
}

TEST_F(PackTest, anything_the_updater_would_refuse_is_refused_naming_the_entry) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    std::string message;
  };
  const Case cases[] = {
      {"a link", [](const fs::path& d) { fs::create_symlink("Quellstorm.exe", d / "link.exe"); },
       "archive links and special files are not supported: \"link.exe\""},
      {"a link to a directory, deeper down",
       [](const fs::path& d) { fs::create_directory_symlink("/", d / "data/root"); },
       "archive links and special files are not supported: \"data/root\""},
      {"a named pipe", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0644), 0); },
       "archive links and special files are not supported: \"pipe\""},
      {"a backslash", [](const fs::path& d) { WriteText(d / "a\\b", "x"); },
       R"(unsafe archive path: "a\\b": its parts are separated by "\" (archive names use "/"))"},
      {"a colon", [](const fs::path& d) { WriteText(d / "data/c:d", "x"); },
       R"(unsafe archive path: "data/c:d": the name holds a colon)"},
      {"a device name", [](const fs::path& d) { WriteText(d / "data/nul.txt", "x"); },
       "reserved archive filename: \"data/nul.txt\""},
      {"a device name as a directory", [](const fs::path& d) { WriteText(d / "COM1/x", "x"); },
       "reserved archive filename: \"COM1/\""},
      {"a trailing dot", [](const fs::path& d) { WriteText(d / "data/end.", "x"); },
       "ambiguous archive path: \"data/end.\""},
      {"a trailing space", [](const fs::path& d) { WriteText(d / "end ", "x"); }, "ambiguous archive path: \"end \""},
      {"names that differ in case", [](const fs::path& d) { WriteText(d / "quellstorm.exe", "x"); },
       "duplicate archive entry: \"quellstorm.exe\""},
      {"a directory and a file that differ in case", [](const fs::path& d) { WriteText(d / "Data", "x"); },
       "duplicate archive entry: \"data/\""},
      // Names Windows cannot create, or opens as a device.
      {"a question mark", [](const fs::path& d) { WriteText(d / "data/qu?est.dat", "x"); },
       R"(unsafe archive path: "data/qu?est.dat" (Windows cannot create a name holding "?"))"},
      {"a star", [](const fs::path& d) { WriteText(d / "a*b", "x"); },
       R"(unsafe archive path: "a*b" (Windows cannot create a name holding "*"))"},
      {"a bar", [](const fs::path& d) { WriteText(d / "pipe|name", "x"); },
       R"(unsafe archive path: "pipe|name" (Windows cannot create a name holding "|"))"},
      {"angle brackets", [](const fs::path& d) { WriteText(d / "lt<gt>", "x"); },
       R"(unsafe archive path: "lt<gt>" (Windows cannot create a name holding "<"))"},
      {"a double quote", [](const fs::path& d) { WriteText(d / "quote\"d", "x"); },
       R"(unsafe archive path: "quote\"d" (Windows cannot create a name holding "\""))"},
      {"a tab", [](const fs::path& d) { WriteText(d / "tab\tname", "x"); },
       R"(unsafe archive path: "tab\tname" (Windows cannot create a name holding "\t"))"},
      {"a device name, a space and an extension", [](const fs::path& d) { WriteText(d / "AUX .dat", "x"); },
       R"(reserved archive filename: "AUX .dat")"},
      {"another one", [](const fs::path& d) { WriteText(d / "data/CON .txt", "x"); },
       R"(reserved archive filename: "data/CON .txt")"},
      // Names of what the updater itself keeps in a version directory.
      {"a run marker", [](const fs::path& d) { WriteText(d / ".run-1", ""); },
       ".run-1: named like the updater's run markers (\".run-\" and a process ID), which keep a version "
       "directory for as long as that process lives"},
      {"the updater's copy of the signed release, in capitals",
       [](const fs::path& d) { WriteText(d / "RELEASE.MANIFEST", "x"); },
       "RELEASE.MANIFEST: named like the updater's copy of the signed release (\"release.manifest\"), which it "
       "writes into every version directory itself"},
      {"an entry point in other letter case only",
       [](const fs::path& d) { fs::rename(d / "Quellstorm.exe", d / "quellstorm.exe"); },
       "quellstorm.exe: the updater looks for \"Quellstorm.exe\" by its exact name; one that differs in letter "
       "case is found on Windows, not on other systems"},
      {"the game pack in other letter case only",
       [](const fs::path& d) { fs::rename(d / "Quellstorm.pck", d / "QUELLSTORM.PCK"); },
       "QUELLSTORM.PCK: the updater looks for \"Quellstorm.pck\" by its exact name; one that differs in letter "
       "case is found on Windows, not on other systems"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path game = dir() / "game";
    fs::remove_all(game);
    MakeGame(game);
    c.spoil(game);
    const fs::path archive = dir() / "game.zip";
    auto packed = Pack(game, archive);
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().message(), c.message);
    EXPECT_FALSE(fs::exists(archive));
  }
}

// Only the top of a release is a version directory.
TEST_F(PackTest, names_of_the_updaters_own_files_deeper_down_are_packed) {
  const fs::path game = dir() / "game";
  MakeGame(game);
  WriteText(game / "data/.run-1", "");
  WriteText(game / "data/release.manifest", "x");
  auto packed = Pack(game, dir() / "game.zip");
  EXPECT_TRUE(packed) << packed.error().message();
}

TEST_F(PackTest, thirty_thousand_entries_pack_and_one_more_is_refused) {
  const fs::path game = dir() / "game";
  fs::create_directory(game);
  for (int i = 0; i < 30000; ++i) std::ofstream(game / std::to_string(i));
  auto packed = Pack(game, dir() / "full.zip");
  ASSERT_TRUE(packed) << packed.error().message();
  EXPECT_EQ(packed->entries, 30000u);

  std::ofstream(game / "one-more");
  auto refused = Pack(game, dir() / "over.zip");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), game.string() + ": too many archive entries (more than 30000)");
  EXPECT_FALSE(fs::exists(dir() / "over.zip"));
}

TEST_F(PackTest, an_archive_inside_the_packed_directory_or_an_empty_directory_is_refused) {
  const fs::path game = dir() / "game";
  MakeGame(game);
  auto inside = Pack(game, game / "data/../release.zip");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message(),
            (game / "data/../release.zip").string() + ": the archive must not be inside the directory it packs");

  fs::create_directory(dir() / "empty");
  auto empty = Pack(dir() / "empty", dir() / "empty.zip");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), (dir() / "empty").string() + ": nothing to pack");
}

// Version control folders and the files operating systems leave behind
// never go in; an ignore file leaves out the rest.
TEST_F(PackTest, what_not_to_ship_is_left_out_and_listed) {
  const fs::path game = dir() / "game";
  MakeGame(game);
  for (const char* name : {".git/config", ".git/objects/ab/cdef", ".svn/entries", "data/.hg/store", ".DS_Store",
                           "data/levels/.ds_store", "Thumbs.db", "data/THUMBS.DB", "desktop.ini", "art/src/hero.psd",
                           "art/hero.psd", "build/out.o", "data/build", "notes.txt"}) {
    WriteText(game / name, "x");
  }
  const auto patterns = ParseIgnore("# sources\n*.psd\r\n\nbuild/\n/art/src\n  \nnotes.tx?\n");
  EXPECT_EQ(patterns, (std::vector<std::string>{"*.psd", "build/", "art/src", "notes.tx?"}));
  auto packed = Pack(game, dir() / "game.zip", {.ignore = patterns});
  ASSERT_TRUE(packed) << packed.error().message();
  EXPECT_EQ(packed->names,
            (std::vector<std::string>{"Quellstorm.exe", "Quellstorm.pck", "QuellstormUpdater.exe", "art/", "data/",
                                      "data/build", "data/levels/", "data/levels/one.txt"}));
  EXPECT_EQ(packed->left_out, (std::vector<std::string>{".DS_Store", ".git/", ".svn/", "Thumbs.db", "art/hero.psd",
                                                        "art/src/", "build/", "data/.hg/", "data/THUMBS.DB",
                                                        "data/levels/.ds_store", "desktop.ini", "notes.txt"}));
  EXPECT_EQ(packed->entries, packed->names.size());
}

}  // namespace
}  // namespace updater::tool
