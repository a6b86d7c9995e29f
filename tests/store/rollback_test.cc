/*
 * Checks the way back from a failed release and the markers of running games. The fixture installs
 * release 6 as the old one and release 7 as the failing one; restore then records 7 in failed.json
 * and makes the previous release active, or removes active.json when there is none.
 * RegisterProcess puts an empty marker named after the pid into the active release's directory,
 * provided that the given sequence is the active one.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/fs.h"
#include "internal/releases/encoding.h"
#include "internal/store/records.h"
#include "internal/updater/updater.h"
#include "tests/updater/store_fixture.h"

namespace updater::testing {
namespace {

namespace fs = std::filesystem;

class RollbackTest : public StoreTest {
 protected:
  void SetUp() override {
    Install(old_);
    Install(new_);
  }

  // The hash repeats the letter new_ is made with, so the two have to change together.
  std::string FailedRecord() const { return R"({"sequence":7,"hash":")" + std::string(64, 'b') + R"("})"; }

  const Release old_ = MakeRelease(6, 'a');
  const Release new_ = MakeRelease(7, 'b');
};

TEST_F(RollbackTest, RestoreMakesThePreviousReleaseActiveAndCommittedAndRemembersTheFailedOne) {
  // Both flags start out true, so that the expected text, with both false, shows restore clearing
  // them.
  const record active{.Signed = {new_.envelope}, .Previous = {old_.envelope}, .Pending = true, .Attempted = true};
  WriteActive(active);
  ASSERT_TRUE(updater_.Store().restore(active, new_.manifest));

  // No previous key is left: after one rollback the record holds no older release to go back to.
  EXPECT_EQ(ReadFile(root_ / "active.json"),
            R"({"signed":")" + releases::EncodeBase64(old_.envelope) + R"(","pending":false,"attempted":false})");
  EXPECT_EQ(ReadFile(root_ / "failed.json"), FailedRecord());
  auto now = updater_.Active();
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(now->Sequence, 6u);
  // Version directories are cleanup's business.
  EXPECT_TRUE(fs::exists(new_.directory));
  EXPECT_EQ(Names(root_), (std::vector<std::string>{"active.json", "failed.json", "versions"}));
}

TEST_F(RollbackTest, RestoreWithoutAPreviousReleaseLeavesNoActiveRelease) {
  const record active{.Signed = {new_.envelope}, .Pending = true, .Attempted = true};
  WriteActive(active);
  ASSERT_TRUE(updater_.Store().restore(active, new_.manifest));

  EXPECT_FALSE(fs::exists(root_ / "active.json"));
  EXPECT_EQ(ReadFile(root_ / "failed.json"), FailedRecord());
  auto now = updater_.Active();
  ASSERT_FALSE(now);
  EXPECT_TRUE(now.error().not_found());
}

// Here active.json is never written, so removing it fails and restore passes that error on. The
// failed release is remembered all the same.
TEST_F(RollbackTest, RestoreWithoutAPreviousReleaseReportsAnActiveRecordAlreadyGone) {
  const record active{.Signed = {new_.envelope}, .Pending = true, .Attempted = true};
  const Status restored = updater_.Store().restore(active, new_.manifest);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().not_found()) << restored.error().message();
  EXPECT_EQ(ReadFile(root_ / "failed.json"), FailedRecord());
}

TEST_F(RollbackTest, RestoreRollsBackEvenWhenTheFailedRecordCannotBeWritten) {
  // A file cannot replace a directory that is not empty, so writing failed.json fails in both
  // rounds.
  fs::create_directories(root_ / "failed.json" / "blocked");
  for (const bool with_previous : {true, false}) {
    const record active{.Signed = {new_.envelope}, .Previous = {with_previous ? old_.envelope : ""}, .Pending = true};
    // Written again in each round, because the restore before it replaced or removed the file.
    WriteActive(active);
    ASSERT_TRUE(updater_.Store().restore(active, new_.manifest)) << with_previous;
    EXPECT_EQ(fs::exists(root_ / "active.json"), with_previous);
  }
}

TEST_F(RollbackTest, AFailedRollbackKeepsTheActiveRecord) {
  // The previous record cannot take the place of a directory.
  fs::create_directories(root_ / "active.json" / "blocked");
  const record active{.Signed = {new_.envelope}, .Previous = {old_.envelope}, .Pending = true, .Attempted = true};
  ASSERT_FALSE(updater_.Store().restore(active, new_.manifest));
  EXPECT_TRUE(fs::is_directory(root_ / "active.json" / "blocked"));
  // The failed release is recorded although the rollback itself did not succeed.
  EXPECT_EQ(ReadFile(root_ / "failed.json"), FailedRecord());
}

TEST_F(RollbackTest, TheRunningGameOfTheActiveReleaseGetsAnEmptyPrivateMarker) {
  WriteActive(record{.Signed = {new_.envelope}});
  ASSERT_TRUE(updater_.RegisterProcess(7, 77));
  auto info = platform::Stat(new_.directory / ".run-77", platform::FollowLinks::kNo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, platform::FileType::kRegular);
  EXPECT_EQ(info->size, 0);
  EXPECT_EQ(info->mode, 0600u);
  EXPECT_EQ(Names(new_.directory), (std::vector<std::string>{".run-77", "Quellstorm.exe"}));
  EXPECT_EQ(Names(old_.directory), std::vector<std::string>{"Quellstorm.exe"});
}

TEST_F(RollbackTest, AnExistingMarkerIsEmptiedAgain) {
  WriteActive(record{.Signed = {new_.envelope}});
  // The system can give a pid to a later process, so a marker of the same name may already be
  // there.
  WriteFile(new_.directory / ".run-4242", "stale content");
  ASSERT_TRUE(updater_.RegisterProcess(7, 4242));
  EXPECT_EQ(ReadFile(new_.directory / ".run-4242"), "");
}

// These calls all report success and write nothing, so the listings taken before and after are
// what would show a stray marker.
TEST_F(RollbackTest, NoMarkerIsWrittenWithoutAParentOrAMatchingActiveRelease) {
  const auto versions_before = [&] { return std::vector{Names(old_.directory), Names(new_.directory)}; };
  const auto before = versions_before();
  // No active release at all.
  EXPECT_TRUE(updater_.RegisterProcess(7, 4242));
  WriteActive(record{.Signed = {new_.envelope}});
  // No usable parent; another sequence than the active one.
  EXPECT_TRUE(updater_.RegisterProcess(7, 0));
  EXPECT_TRUE(updater_.RegisterProcess(7, -1));
  // Release 6 is installed, but the active one is 7.
  EXPECT_TRUE(updater_.RegisterProcess(6, 4242));
  // An active release whose entry point is gone.
  fs::remove(new_.directory / "Quellstorm.exe");
  EXPECT_TRUE(updater_.RegisterProcess(7, 4242));
  // A record that does not verify.
  const SigningKey stranger("beta");
  WriteActive(record{.Signed = {MakeRelease(7, 'b', &stranger).envelope}});
  EXPECT_TRUE(updater_.RegisterProcess(7, 4242));
  // Puts back the entry point removed above, which would otherwise make the listings differ.
  Install(new_);
  const auto after = versions_before();
  EXPECT_EQ(after, before);
}

TEST_F(RollbackTest, AMarkerThatCannotBeWrittenFailsTheRegistration) {
  WriteActive(record{.Signed = {new_.envelope}});
  // A directory in the marker's place makes the write fail. Unlike the cases above, where no
  // marker is due, this error has to reach the caller.
  fs::create_directories(new_.directory / ".run-4242" / "blocked");
  const Status registered = updater_.RegisterProcess(7, 4242);
  ASSERT_FALSE(registered);
  EXPECT_NE(registered.error().message().find(".run-4242"), std::string::npos) << registered.error().message();
}

}  // namespace
}  // namespace updater::testing
