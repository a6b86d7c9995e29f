// The launch's two time limits, waited out for real (30 and 90 seconds).

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/updater/installation.h"

namespace updater {
namespace {

using LaunchLimits = testing::InstallationTest;

// A game that runs until it is killed.
const bool kOldGameRole = testing::RegisterChildRole("old-game", [](const std::vector<std::string>&) -> int {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
});

TEST_F(LaunchLimits, AGameThatNeverReportsIsRolledBackAfterNinetySeconds) {
  InstallAndLaunch(1, 0);
  const std::string first = service_->envelope();
  // In this mode the game writes no receipt, and the context is never cancelled, so only the time
  // limit can end the launch.
  service_->Publish(2, "never-ready");
  ASSERT_TRUE(Run(1));
  EXPECT_EQ(Launch(2).error().message(), "updated game did not reach its menu; previous installation restored");
  EXPECT_EQ(Active(), (record{.Signed = {first}}));
}

TEST_F(LaunchLimits, AnOldGameStillRunningAfterThirtySecondsStopsTheLaunch) {
  InstallAndLaunch(1, 0);
  const std::string first = service_->envelope();
  service_->Publish(2);
  ASSERT_TRUE(Run(1));
  auto old_game = testing::ChildProcess::Run("old-game");
  // The pid of a process that stays alive is passed as the parent, so the launch waits for it
  // until the limit runs out.
  const Status launched = Launch(2, old_game.pid());
  // Ended and reaped before the assertions, because a failing ASSERT returns from the test and
  // would skip both calls.
  old_game.Kill();
  (void)old_game.Wait();
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message(), "close the running game before restarting");
  // Release 2 does not stay pending: the record names release 1 alone again.
  EXPECT_EQ(Active(), (record{.Signed = {first}}));
}

}  // namespace
}  // namespace updater
