/*
 * Packs one small file with the system's zip program, reads the archive's first bytes with
 * ParseLocalHeader, and then feeds it three altered headers it must refuse.
 */
#include "internal/zip/zip_layout.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

// The local header the Info-ZIP tool writes first, read back, and what is not one.
TEST(LocalHeader, ReadsTheToolsHeaderAndRefusesWhatIsNotOne) {
  testing::TempDir dir;
  testing::WriteFile(dir.path() / "level.txt", "level one");
  const fs::path archive = dir.path() / "a.zip";
  // With -0 the entry is stored uncompressed, so its data can be compared as plain text below.
  ASSERT_EQ(testing::ChildProcess::Spawn("/usr/bin/zip", {"zip", "-q", "-0", "-X", archive.string(), "level.txt"},
                                         {.cwd = dir.path()})
                .Wait()
                .code,
            0);
  const std::string bytes = testing::ReadFile(archive);
  const std::string header = bytes.substr(0, kLocalHeaderSize);

  const auto local = ParseLocalHeader(header);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->method, 0);  // stored
  EXPECT_EQ(local->name_size, std::string("level.txt").size());
  EXPECT_EQ(bytes.substr(kLocalHeaderSize, local->name_size), "level.txt");
  // The data follow the fixed header, the name and the extra field; 9 is the length of "level
  // one".
  EXPECT_EQ(bytes.substr(kLocalHeaderSize + local->name_size + local->extra_size, 9), "level one");

  std::string central = header;
  central[2] = '\1';  // a central record's signature
  // A wrong signature, a byte too few and a byte too many: the size must match exactly.
  for (const std::string& other : {central, header.substr(0, kLocalHeaderSize - 1), header + "x"}) {
    EXPECT_FALSE(ParseLocalHeader(other)) << other.size() << " bytes";
  }
}

}  // namespace
}  // namespace updater
