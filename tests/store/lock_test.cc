/*
 * Checks that acquire gives the update lock to one holder at a time, within a process and between
 * processes, and refuses others at once with a busy error. The lock belongs to the open file, not
 * to the file's existence, so it ends when the holder closes the file or dies. Child processes
 * play the other updater and signal through the files held and release in the temporary directory,
 * which orders the steps without fixed sleeps.
 */
#include "internal/store/lock.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/fs.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

// Waits for `path` to appear.
bool AwaitFile(const fs::path& path) {
  return testing::WaitFor([&] { return platform::Exists(path); });
}

// Child roles. "hold-lock LOCK DIR" takes the lock, reports it with the file
// DIR/held, keeps it until DIR/release appears and then ends without closing
// it. "refused-lock LOCK" exits 0 when the lock is refused as held.
const bool kHoldRole = testing::RegisterChildRole("hold-lock", [](const std::vector<std::string>& args) {
  auto held = acquire(args.at(0));
  // The exit code tells which step failed: 1 for no lock, 2 when the release file did not come.
  if (!held) return 1;
  const fs::path directory = args.at(1);
  // Created only once the lock is held, so a parent that sees the file can count on being refused.
  std::ofstream(directory / "held").flush();
  return AwaitFile(directory / "release") ? 0 : 2;
});
const bool kRefusedRole = testing::RegisterChildRole("refused-lock", [](const std::vector<std::string>& args) {
  auto lock = acquire(args.at(0));
  // The text is compared so that another failure, such as an open error, is not taken for a
  // refusal.
  return !lock && lock.error().message() == "another update is already running" ? 0 : 1;
});

class LockTest : public testing::TempDirTest {
 protected:
  ChildProcess StartHolder() { return ChildProcess::Run("hold-lock", {lock_.string(), dir().string()}); }

  const fs::path lock_ = dir() / "update.lock";
};

// A failed ASSERT returns from this helper alone, before error() is called on a result that holds
// a lock, which would be undefined behaviour.
void ExpectRefused(const std::expected<platform::File, Error>& lock) {
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "another update is already running");
  EXPECT_EQ(lock.error().kind(), Error::Kind::kBusy);
  // The game library learns the refusal from the status file's text alone.
  EXPECT_EQ(KindOfMessage(lock.error().message()), Error::Kind::kBusy);
}

TEST_F(LockTest, TheLockFileIsCreatedPrivateAndEmpty) {
  auto lock = acquire(lock_);
  ASSERT_TRUE(lock) << lock.error().message();
  auto info = platform::Stat(lock_, platform::FollowLinks::kNo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, platform::FileType::kRegular);
  EXPECT_EQ(info->mode, 0600u);
  EXPECT_EQ(info->size, 0);
}

TEST_F(LockTest, AnExistingLockFileIsNeitherTruncatedNorWritten) {
  std::ofstream(lock_) << "left by someone";
  {
    auto lock = acquire(lock_);
    ASSERT_TRUE(lock) << lock.error().message();
  }
  std::ostringstream content;
  content << std::ifstream(lock_).rdbuf();
  EXPECT_EQ(content.str(), "left by someone");
}

// Classic POSIX record locks belong to the process and would let the second open through; this
// test demands a lock tied to the open file.
TEST_F(LockTest, ASecondOpenInTheSameProcessIsRefusedUntilTheFirstCloses) {
  auto first = acquire(lock_);
  ASSERT_TRUE(first) << first.error().message();
  ExpectRefused(acquire(lock_));
  ASSERT_TRUE(first->Close());
  auto again = acquire(lock_);
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(LockTest, AnotherProcessIsRefusedAtOnceWhileThisOneHoldsTheLock) {
  auto held = acquire(lock_);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(ChildProcess::Run("refused-lock", {lock_.string()}).Wait().code, 0);
}

TEST_F(LockTest, ThisProcessIsRefusedWhileAnotherHoldsTheLockAndGetsItWhenThatOneEnds) {
  auto holder = StartHolder();
  ASSERT_TRUE(AwaitFile(dir() / "held"));
  ExpectRefused(acquire(lock_));
  ExpectRefused(acquire(lock_));

  std::ofstream(dir() / "release").flush();
  EXPECT_EQ(holder.Wait().code, 0);
  auto lock = acquire(lock_);
  EXPECT_TRUE(lock) << lock.error().message();
}

TEST_F(LockTest, AKilledHolderReleasesTheLock) {
  auto holder = StartHolder();
  ASSERT_TRUE(AwaitFile(dir() / "held"));
  ExpectRefused(acquire(lock_));
  // A killed process runs no code of its own, so the kernel has to free the lock by closing its
  // files. The Wait below makes sure that the process is gone first.
  holder.Kill();
  (void)holder.Wait();
  auto lock = acquire(lock_);
  EXPECT_TRUE(lock) << lock.error().message();
}

TEST_F(LockTest, AnOpenErrorPassesThroughUnchanged) {
  const auto path = dir() / "missing" / "update.lock";
  auto lock = acquire(path);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().not_found());
  EXPECT_NE(lock.error().message().find(path.string()), std::string::npos) << lock.error().message();
}

}  // namespace
}  // namespace updater
