// Archives made to attack the unpacking: names that climb out, links to write
// through, data that expand past what they declare, entries that share or
// overlap their data, and directories that lie about sizes and offsets. Each
// is refused, and afterwards the scratch directory holds only the archive and
// the destination, with nothing in it but directories and regular files and
// never more than the budget plus one byte of data.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal/flags/quote.h"
#include "internal/updater/extract.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using testing::UnixDirectory;
using testing::UnixEntry;
using testing::ZipBytes;
using testing::ZipItem;

// Offsets in the local file header and the end of central directory record.
constexpr std::size_t kLocalCompressedSize = 18;
constexpr std::size_t kLocalSize = 22;
constexpr std::size_t kCentralLocalOffset = 42;
constexpr std::size_t kEndEntriesOnDisk = 8;
constexpr std::size_t kEndEntries = 10;
constexpr std::size_t kEndDirectorySize = 12;
constexpr std::size_t kEndDirectoryOffset = 16;

std::string Message(const Status& status) { return status ? "" : status.error().message(); }

// What an extraction left behind.
struct Aftermath {
  std::vector<std::string> outside;  // names beside the archive and the destination
  std::vector<std::string> unusual;  // below the destination: neither directory nor regular file
  std::uintmax_t bytes = 0;          // data in regular files below the destination
};

class HostileArchiveTest : public testing::TempDirTest {
 protected:
  void SetUp() override { fs::create_directories(destination()); }

  fs::path archive() const { return dir() / "release.zip"; }
  fs::path destination() const { return dir() / "payload"; }

  // The reader's message about `entry` ("" for the archive as a whole).
  std::string ReaderError(const std::string& entry, const std::string& text) const {
    return "zip " + archive().string() + ": " + (entry.empty() ? "" : entry + ": ") + text;
  }

  Aftermath Look() const {
    Aftermath after;
    for (const auto& item : fs::directory_iterator(dir())) {
      if (item.path() != archive() && item.path() != destination()) after.outside.push_back(item.path().string());
    }
    for (const auto& item : fs::recursive_directory_iterator(destination())) {
      const fs::file_status status = item.symlink_status();
      if (fs::is_regular_file(status)) {
        after.bytes += fs::file_size(item.path());
      } else if (!fs::is_directory(status)) {
        after.unusual.push_back(item.path().string());
      }
    }
    return after;
  }

  // Unpacks the archive as it stands with `limit`, checks the aftermath and
  // returns the error message.
  std::string Unpack(std::int64_t limit, const std::string& label) {
    fs::remove_all(destination());
    fs::create_directory(destination());
    const std::string message = Message(extract(archive(), destination(), limit, "windows-amd64"));
    const Aftermath after = Look();
    EXPECT_EQ(after.outside, std::vector<std::string>()) << label;
    EXPECT_EQ(after.unusual, std::vector<std::string>()) << label;
    EXPECT_LE(after.bytes, static_cast<std::uintmax_t>(limit) + 1) << label;
    return message;
  }
};

TEST_F(HostileArchiveTest, NamesThatClimbOutOfTheDestinationAreRefused) {
  // The parent of the destination holds a decoy that a climbing name would hit.
  const std::vector<std::string> names = {
      "../x",
      "../payload-sibling",
      "/abs",
      "/tmp/abs",
      "a/../../x",
      "a/b/../../../x",
      "C:\\x",
      "C:x",
      "a\\..\\x",
      "..\\x",
      "\\\\server\\share\\x",
      "./../x",
      "a/./../../x",
      "..",
      "../",
      "//x",
  };
  for (const std::string& name : names) {
    ASSERT_TRUE(testing::WriteZip(archive(), {UnixEntry("first", "1"), UnixEntry(name, "escaped")}));
    EXPECT_EQ(Unpack(1 << 20, name), "unsafe archive path: " + Quote(name)) << name;
  }
}

TEST_F(HostileArchiveTest, ALinkIsRefusedBeforeAnythingCanBeWrittenThroughIt) {
  const std::vector<std::vector<ZipItem>> archives = {
      {UnixEntry("link", "..", 0120777), UnixEntry("link/escaped", "x")},
      {UnixEntry("link", dir().string(), 0120777), UnixEntry("link/escaped", "x")},
      {UnixDirectory("d/"), UnixEntry("d/link", "/", 0120755), UnixEntry("d/link/etc/escaped", "x")},
      {UnixEntry("link/", "..", 0120777), UnixEntry("link/escaped", "x")},
      // Another spelling of the same entry: a later file whose name differs only in case.
      {UnixEntry("LINK", "..", 0120777), UnixEntry("link/escaped", "x")},
  };
  for (const auto& items : archives) {
    ASSERT_TRUE(testing::WriteZip(archive(), items));
    const std::string link = items.front().name == "d/" ? "d/link" : items.front().name;
    EXPECT_EQ(Unpack(1 << 20, link), "archive links and special files are not supported: " + Quote(link)) << link;
  }
}

TEST_F(HostileArchiveTest, ABombThatDeclaresLittleWritesNoMoreThanItDeclaresOrTheBudgetAllows) {
  // 16 MiB of zeros deflate to some 16 KiB.
  ASSERT_TRUE(testing::WriteZip(archive(), {ZipItem{"bomb", std::string(16 << 20, '\0'), 8}}));
  const ZipBytes pristine(archive());
  struct Case {
    std::uint32_t declared;
    std::int64_t limit;
    std::string error;
  };
  const std::string inconsistent = ReaderError("bomb", "Zip archive inconsistent");
  const Case cases[] = {
      {1000, 1 << 20, inconsistent},                          // past its own size: the reader stops it
      {1000, 1000, inconsistent},                             // declared size equal to the budget
      {1000, 500, "archive exceeds unpacked limit"},          // declared past the budget: never created
      {0, 1 << 20, inconsistent},                             // declares nothing at all
      {16 << 20, 1 << 20, "archive exceeds unpacked limit"},  // honest, but past the budget
  };
  for (const bool local_too : {false, true}) {
    for (const Case& c : cases) {
      ZipBytes bytes = pristine;
      bytes.Put32(bytes.Central("bomb") + testing::kCentralSize, c.declared);
      if (local_too) bytes.Put32(bytes.Local("bomb") + kLocalSize, c.declared);
      ASSERT_TRUE(bytes.Save(archive()));
      const std::string label = std::to_string(c.declared) + " declared, limit " + std::to_string(c.limit);
      EXPECT_EQ(Unpack(c.limit, label), c.error) << label;
      EXPECT_LE(Look().bytes, std::min<std::uintmax_t>(c.declared, c.limit)) << label;
    }
  }
}

TEST_F(HostileArchiveTest, ManySmallEntriesCannotAddUpPastTheBudget) {
  // Each entry fits the budget alone; together they do not.
  std::vector<ZipItem> items;
  for (int i = 0; i < 100; ++i) items.push_back(ZipItem{"part" + std::to_string(i), std::string(1000, 'x'), 8});
  ASSERT_TRUE(testing::WriteZip(archive(), items));
  EXPECT_EQ(Unpack(10500, "many"), "archive exceeds unpacked limit");
  EXPECT_EQ(Look().bytes, 10000u);
}

TEST_F(HostileArchiveTest, EntriesThatShareOrOverlapTheirDataAreRefusedBeforeAnythingIsWritten) {
  // Three entries of 100000 bytes each, deflated to a few hundred.
  const std::string kernel(100000, 'k');
  struct Case {
    std::string label;
    std::function<void(ZipBytes&)> patch;
    std::string error;  // "" for the whole archive: "Zip archive inconsistent"
  };
  const auto first_offset = [](ZipBytes& bytes) { return bytes.Get32(bytes.Central("a") + kCentralLocalOffset); };
  const Case cases[] = {
      // Every central entry points at the first entry's local header and
      // data, and the other entries' own records are gone: a small file
      // that unpacks to many times its size.
      {"one local header for all",
       [&](ZipBytes& bytes) {
         const std::uint32_t second = bytes.Get32(bytes.Central("b") + kCentralLocalOffset);
         const std::size_t directory = bytes.Central("a");
         bytes.bytes().erase(second, directory - second);
         for (const char* name : {"b", "c"})
           bytes.Put32(bytes.Central(name) + kCentralLocalOffset, first_offset(bytes));
         bytes.Put32(bytes.bytes().rfind(std::string("PK\5\6", 4)) + kEndDirectoryOffset, second);
       },
       ""},
      // The same, with the other entries' own records left in the file.
      {"one local header for all, the others left behind",
       [&](ZipBytes& bytes) {
         for (const char* name : {"b", "c"})
           bytes.Put32(bytes.Central(name) + kCentralLocalOffset, first_offset(bytes));
       },
       ""},
      // The first entry's data claim to run over the other two entries.
      {"data that cover the next entries",
       [&](ZipBytes& bytes) {
         const std::uint32_t directory = static_cast<std::uint32_t>(bytes.Central("a"));
         const std::size_t sizes = bytes.Central("a") + testing::kCentralCompressedSize;
         bytes.Put32(sizes, directory - first_offset(bytes) - 31);
       },
       ""},
      // The second entry's header starts inside the first entry's data.
      {"header inside earlier data",
       [&](ZipBytes& bytes) { bytes.Put32(bytes.Central("b") + kCentralLocalOffset, first_offset(bytes) + 40); }, ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(
        testing::WriteZip(archive(), {ZipItem{"a", kernel, 8}, ZipItem{"b", kernel, 8}, ZipItem{"c", kernel, 8}}));
    ZipBytes bytes(archive());
    c.patch(bytes);
    ASSERT_TRUE(bytes.Save(archive()));
    EXPECT_EQ(Unpack(1 << 20, c.label), ReaderError("", c.error.empty() ? "Zip archive inconsistent" : c.error))
        << c.label;
    if (c.error.empty()) {
      EXPECT_TRUE(fs::is_empty(destination())) << c.label;
    }
  }
}

TEST_F(HostileArchiveTest, ADirectoryThatLiesAboutSizesOrOffsetsIsRefused) {
  std::mt19937 random(3);
  std::string mixed;
  for (int i = 0; i < 50000; ++i) mixed.push_back(static_cast<char>(random() % 50 + '0'));
  const auto add = [](std::size_t field, std::int64_t delta) {
    return [=](ZipBytes& bytes) {
      const std::size_t at = bytes.Central("victim") + field;
      bytes.Put32(at, static_cast<std::uint32_t>(bytes.Get32(at) + delta));
    };
  };
  const auto both = [](auto one, auto other) { return [=](ZipBytes& bytes) { one(bytes), other(bytes); }; };
  const auto end_record = [](ZipBytes& bytes) { return bytes.bytes().rfind(std::string("PK\5\6", 4)); };
  const std::string inconsistent = "Zip archive inconsistent";
  struct Case {
    std::string label;
    std::uint16_t method;
    std::function<void(ZipBytes&)> patch;
    std::string entry;  // the entry the error names; "" for the archive
    std::string error;
  };
  const Case cases[] = {
      {"stored, compressed size too large", 0, add(testing::kCentralCompressedSize, 1000), "", inconsistent},
      {"stored, compressed size too small", 0, add(testing::kCentralCompressedSize, -1000), "victim", "CRC error"},
      {"stored, both sizes too small", 0,
       both(add(testing::kCentralCompressedSize, -1000), add(testing::kCentralSize, -1000)), "victim", "CRC error"},
      {"deflated, compressed size too large", 8, add(testing::kCentralCompressedSize, 1000), "", inconsistent},
      {"deflated, compressed size past the end of the file", 8, add(testing::kCentralCompressedSize, 1 << 30), "",
       inconsistent},
      {"deflated, compressed size too small", 8, add(testing::kCentralCompressedSize, -1000), "victim",
       "Premature end of file"},
      {"deflated, size too large", 8, add(testing::kCentralSize, 1000), "victim", inconsistent},
      {"deflated, size too small", 8, add(testing::kCentralSize, -1000), "victim", inconsistent},
      {"offset past the end of the file", 8, add(kCentralLocalOffset, 1 << 20), "", inconsistent},
      {"offset inside the data", 8, add(kCentralLocalOffset, 100), "", inconsistent},
      {"offset back into the first entry", 8, add(kCentralLocalOffset, -10), "", inconsistent},
      {"offset at the central directory", 8,
       [](ZipBytes& bytes) {
         bytes.Put32(bytes.Central("victim") + kCentralLocalOffset, static_cast<std::uint32_t>(bytes.Central("first")));
       },
       "", inconsistent},
      {"more entries than the directory holds", 8,
       [&](ZipBytes& bytes) {
         bytes.Put16(end_record(bytes) + kEndEntriesOnDisk, 3);
         bytes.Put16(end_record(bytes) + kEndEntries, 3);
       },
       "", inconsistent},
      {"directory offset wrong", 8,
       [&](ZipBytes& bytes) {
         const std::size_t at = end_record(bytes) + kEndDirectoryOffset;
         bytes.Put32(at, bytes.Get32(at) + 7);
       },
       "", inconsistent},
      {"directory size wrong", 8,
       [&](ZipBytes& bytes) {
         const std::size_t at = end_record(bytes) + kEndDirectorySize;
         bytes.Put32(at, bytes.Get32(at) - 10);
       },
       "", "Not a zip archive"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(testing::WriteZip(archive(), {ZipItem{"first", "hello", 0}, ZipItem{"victim", mixed, c.method}}));
    ZipBytes bytes(archive());
    c.patch(bytes);
    ASSERT_TRUE(bytes.Save(archive()));
    EXPECT_EQ(Unpack(1 << 20, c.label), ReaderError(c.entry, c.error)) << c.label;
  }
}

TEST_F(HostileArchiveTest, TheCentralDirectoryDecidesWhenLocalHeadersDisagree) {
  // Local sizes may legitimately be zero (data descriptors); the checked
  // sizes are the central directory's, so a local header cannot widen them.
  const std::string data(20000, 'd');
  ASSERT_TRUE(testing::WriteZip(archive(), {ZipItem{"entry", data, 8}}));
  ZipBytes bytes(archive());
  bytes.Put32(bytes.Local("entry") + kLocalCompressedSize, 1);
  bytes.Put32(bytes.Local("entry") + kLocalSize, 1 << 30);
  ASSERT_TRUE(bytes.Save(archive()));
  EXPECT_EQ(Unpack(1 << 20, "local sizes"), "");
  EXPECT_EQ(fs::file_size(destination() / "entry"), data.size());
}

TEST_F(HostileArchiveTest, ANameWithAZeroByteIsRefusedNotCutShort) {
  ASSERT_TRUE(testing::WriteZip(archive(), {UnixEntry("safe-Zescaped", "x")}));
  ZipBytes bytes(archive());
  for (std::size_t at :
       {bytes.Central("safe-Zescaped") + testing::kCentralName, bytes.Local("safe-Zescaped") + testing::kLocalName}) {
    bytes.bytes()[at + 4] = '\0';
  }
  ASSERT_TRUE(bytes.Save(archive()));
  EXPECT_EQ(Unpack(1 << 20, "zero byte"), "unsafe archive path: \"safe\\x00Zescaped\"");
  EXPECT_TRUE(fs::is_empty(destination()));
}

}  // namespace
}  // namespace updater
