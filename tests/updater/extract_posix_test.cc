// POSIX only: unpacked modes do not depend on the process umask.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/updater/extract.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

unsigned ModeOf(const fs::path& path) { return static_cast<unsigned>(fs::symlink_status(path).permissions()) & 07777; }

TEST(ExtractPosixTest, UnpackedModesAreExactWhateverTheUmask) {
  const testing::TempDir temp;
  const fs::path& root = temp.path();
  ASSERT_TRUE(testing::WriteZip(root / "release.zip", {testing::UnixEntry("bin/game", "g", 0100775),
                                                       testing::UnixEntry("bin/data", "d", 0100666)}));
  for (mode_t mask : {0777, 0077, 0}) {
    SCOPED_TRACE(mask);
    const fs::path into = root / std::to_string(mask);
    fs::create_directory(into);
    const mode_t saved = ::umask(mask);
    const Status unpacked = extract(root / "release.zip", into, 100, "windows-amd64");
    ::umask(saved);
    ASSERT_TRUE(unpacked) << unpacked.error().message();
    EXPECT_EQ(ModeOf(into / "bin"), 0755u);
    EXPECT_EQ(ModeOf(into / "bin/game"), 0755u);
    EXPECT_EQ(ModeOf(into / "bin/data"), 0644u);
  }
}

// A macOS release may hold names that only Windows refuses. Only a file
// system that can hold them shows it: a macOS release is never unpacked on Windows.
TEST(ExtractPosixTest, ADarwinReleaseUnpacksNamesOnlyWindowsRefuses) {
  const testing::TempDir temp;
  const fs::path& root = temp.path();
  ASSERT_TRUE(testing::WriteZip(root / "release.zip",
                                {testing::UnixEntry("data/qu?est.dat", "q"), testing::UnixEntry("a*b|c", "s")}));
  const fs::path into = root / "payload";
  fs::create_directory(into);
  const Status unpacked = extract(root / "release.zip", into, 100, "darwin-universal");
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  EXPECT_EQ(testing::ReadFile(into / "data/qu?est.dat"), "q");
  EXPECT_EQ(testing::ReadFile(into / "a*b|c"), "s");
}

}  // namespace
}  // namespace updater
