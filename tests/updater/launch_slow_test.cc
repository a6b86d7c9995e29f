// The launch's two time limits, waited out for real (30 and 90 seconds).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/updater/installation.h"

namespace updater {
namespace {

using LaunchLimits = testing::InstallationTest;

TEST_F(LaunchLimits, AGameThatNeverReportsIsRolledBackAfterNinetySeconds) {
  InstallAndLaunch(1, 0);
  const std::string first = service_->envelope();
  service_->Publish(2, "never-ready");
  ASSERT_TRUE(Run(1));
  EXPECT_EQ(Launch(2).error().message(),
            "updated game did not reach its menu; previous installation restored");
  EXPECT_EQ(Active(), (record{.Signed = {first}}));
}

TEST_F(LaunchLimits, AnOldGameStillRunningAfterThirtySecondsStopsTheLaunch) {
  InstallAndLaunch(1, 0);
  const std::string first = service_->envelope();
  service_->Publish(2);
  ASSERT_TRUE(Run(1));
  const pid_t old_game = fork();
  ASSERT_GE(old_game, 0);
  if (old_game == 0) {
    pause();
    _exit(0);
  }
  const Status launched = Launch(2, old_game);
  kill(old_game, SIGKILL);
  waitpid(old_game, nullptr, 0);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message(), "close the running game before restarting");
  EXPECT_EQ(Active(), (record{.Signed = {first}}));
}

}  // namespace
}  // namespace updater
