/*
 * Checks how the updater finds the release it would start: it reads active.json, verifies the
 * signed manifest in it, derives the version directory from the manifest and looks for the
 * platform's entry point there. The tests install a release and write the record through the
 * shared store fixture, then spoil one step at a time. Each step has its own error, so the message
 * shows how far the lookup got.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/fs.h"
#include "internal/releases/encode.h"
#include "internal/store/layout.h"
#include "internal/store/records.h"
#include "internal/updater/updater.h"
#include "tests/support/signing.h"
#include "tests/updater/store_fixture.h"

namespace updater::testing {
namespace {

namespace fs = std::filesystem;

using ActiveTest = StoreTest;

TEST_F(ActiveTest, TheVersionDirectoryIsTheSequenceAndTheFirstSixteenHashCharacters) {
  auto manifest = ValidManifest(releases::kWindowsPlatform, 7);
  manifest.SHA256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(updater_.Store().directory(manifest), root_ / "versions" / "7-0123456789abcdef");
  // This is 2^53 - 1, the largest integer that JSON readers using doubles still hold exactly along
  // with all smaller ones; it must appear in the name digit for digit.
  manifest.Sequence = 9007199254740991;
  // Sixteen characters and 48 zeros make a full digest of 64. Its capitals are kept in the
  // directory name.
  manifest.SHA256 = "FEDCBA9876543210" + std::string(48, '0');
  EXPECT_EQ(updater_.Store().directory(manifest), root_ / "versions" / "9007199254740991-FEDCBA9876543210");
}

TEST_F(ActiveTest, TheActiveReleaseIsReportedReadyWhateverItsMarks) {
  const auto release = MakeRelease(7, 'c');
  Install(release);
  for (const bool mark : {false, true}) {
    // Both marks are set or cleared together; neither may change the result.
    WriteActive(record{.Signed = {release.envelope}, .Pending = mark, .Attempted = mark});
    auto active = updater_.Active();
    ASSERT_TRUE(active) << active.error().message();
    EXPECT_EQ(*active, (Result{.State = "ready",
                               .Directory = release.directory.string(),
                               .Sequence = 7,
                               .Build = "build-7",
                               .Entrypoint = "Quellstorm.exe"}));
    // Fixes the exact text, including the order of the fields. The path is inserted unescaped, so
    // it must hold no character that JSON would escape.
    EXPECT_EQ(releases::Encode(*active), R"({"state":"ready","directory":")" + release.directory.string() +
                                             R"(","sequence":7,"build":"build-7","entrypoint":"Quellstorm.exe"})");
  }
}

TEST_F(ActiveTest, AnEntryPointThatIsADirectoryCounts) {
  auto release = MakeRelease(3, 'd');
  // The manifest is replaced by one for the other platform with the same sequence and digest, so
  // the directory's name still fits. It has to be signed again afterwards, because the old
  // envelope holds the old manifest.
  release.manifest = ValidManifest(releases::kMacPlatform, 3);
  release.manifest.SHA256 = std::string(64, 'd');
  release.envelope = SignedManifest(key_, release.manifest);
  fs::create_directories(release.directory / "Quellstorm.app" / "Contents");
  // A copy, so that the fixture's own updater keeps its platform.
  Updater mac = updater_;
  mac.Platform = releases::kMacPlatform;
  WriteActive(record{.Signed = {release.envelope}});
  auto active = mac.Active();
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_EQ(active->Entrypoint, "Quellstorm.app");
}

TEST_F(ActiveTest, WithoutAnActiveRecordTheNotFoundErrorPassesThrough) {
  auto active = updater_.Active();
  ASSERT_FALSE(active);
  EXPECT_TRUE(active.error().not_found());
  EXPECT_EQ(active.error().message(), "open " + (root_ / "active.json").string() + ": No such file or directory");
}

TEST_F(ActiveTest, ARecordThatDoesNotVerifyOrNamesAnotherPlatformIsInvalid) {
  // A valid signature from a key the updater does not know.
  const SigningKey stranger("beta");
  auto mac = ValidManifest(releases::kMacPlatform, 5);
  const struct {
    const char* what;
    std::string signed_bytes;
  } cases[] = {
      {"unknown key", MakeRelease(5, 'a', &stranger).envelope},
      {"another platform", SignedManifest(key_, mac)},
      {"not an envelope", "garbage"},
      {"nothing", ""},
  };
  // The files of release 5 are in place, so a failure can only come from the record. All the cases
  // share one message, which does not tell a bad signature from a wrong platform.
  Install(MakeRelease(5, 'a'));
  for (const auto& c : cases) {
    WriteActive(record{.Signed = {c.signed_bytes}});
    auto active = updater_.Active();
    ASSERT_FALSE(active) << c.what;
    EXPECT_EQ(active.error().message(), "invalid installed release record") << c.what;
  }
}

TEST_F(ActiveTest, AMissingEntryPointGivesTheFileInformationErrorUnchanged) {
  const auto release = MakeRelease(4, 'e');
  Install(release);
  WriteActive(record{.Signed = {release.envelope}});
  const auto entry = release.directory / "Quellstorm.exe";

  // The record stays valid, so the lookup gets as far as the entry point and the error has to name
  // that path.
  fs::remove(entry);
  auto active = updater_.Active();
  ASSERT_FALSE(active);
  EXPECT_TRUE(active.error().not_found());
  EXPECT_NE(active.error().message().find(entry.string()), std::string::npos) << active.error().message();

  // Links are followed: a dangling one is as good as nothing.
  fs::create_symlink(release.directory / "gone", entry);
  active = updater_.Active();
  ASSERT_FALSE(active);
  EXPECT_TRUE(active.error().not_found());
}

TEST_F(ActiveTest, ADamagedRecordGivesTheDecodersError) {
  const auto release = MakeRelease(4, 'e');
  Install(release);
  WriteActive(record{.Signed = {release.envelope}});
  // The record before the added byte is intact. The decoder's message, not the one for an invalid
  // record, shows that reading stops before any signature is checked.
  WriteFile(root_ / "active.json", ReadFile(root_ / "active.json") + "x");
  auto active = updater_.Active();
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().message(), "trailing JSON data");
}

}  // namespace
}  // namespace updater::testing
