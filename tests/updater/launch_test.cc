#include <stdlib.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/releases/encode.h"
#include "internal/store/lock.h"
#include "tests/support/pipe_in_place.h"
#include "tests/support/wait.h"
#include "tests/updater/installation.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using Launching = testing::InstallationTest;

// Ends a context from another thread, as a cancel request does, once `ready` holds.
class CancelWhen {
 public:
  CancelWhen(CancelFunc cancel, std::function<bool()> ready)
      : thread_([cancel = std::move(cancel), ready = std::move(ready)] {
          (void)testing::WaitFor(ready);
          cancel();
        }) {}
  ~CancelWhen() { thread_.join(); }

 private:
  std::thread thread_;
};

// The receipt file of the launch under way; empty while there is none.
std::string Receipt(const fs::path& root) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(root / kRunsDirectory, ignored)) {
    if (fs::exists(entry.path() / kReceiptFile)) return ReadFile(entry.path() / kReceiptFile);
  }
  return "";
}

TEST_F(Launching, CommitsTheReleaseOnceTheGameReportsAndRemovesVersionsNobodyNeeds) {
  InstallAndLaunch(1, 0);
  const std::string first = service_->envelope();
  service_->Publish(2);
  auto prepared = Run(1);
  ASSERT_TRUE(prepared) << prepared.error().message();

  ASSERT_TRUE(Launch(2));
  EXPECT_EQ(Active(), (record{.Signed = {service_->envelope()}, .Previous = {first}}));
  EXPECT_TRUE(fs::is_empty(updater_.Root / kRunsDirectory)) << "the launch directory is gone, runs stays";
  bool marker = false;
  for (const auto& entry : fs::directory_iterator(prepared->Directory)) {
    marker |= entry.path().filename().string().starts_with(kRunMarkerPrefix);
  }
  EXPECT_TRUE(marker) << "the game's pid is marked";
  EXPECT_EQ(Versions().size(), 2u) << "active and previous stay";

  // A third release: the first is neither active nor previous, and its game has ended.
  service_->Publish(3);
  ASSERT_TRUE(Run(2));
  ASSERT_TRUE(Launch(3));
  ASSERT_EQ(Versions().size(), 2u);
  EXPECT_TRUE(Versions()[0].starts_with("2-"));
  EXPECT_TRUE(Versions()[1].starts_with("3-"));
}

TEST_F(Launching, ASequenceOtherThanTheActiveOneChangesNothing) {
  service_->Publish(1);
  ASSERT_TRUE(Run(0));
  const std::string before = ReadFile(updater_.Root / kActiveFile);
  EXPECT_EQ(Launch(2).error().message(), "launch does not match the active signed release");
  EXPECT_EQ(ReadFile(updater_.Root / kActiveFile), before);
  EXPECT_FALSE(fs::exists(updater_.Root / kFailedFile));
}

TEST_F(Launching, AGameThatCannotStartRestoresThePreviousRelease) {
  InstallAndLaunch(1, 0);
  const std::string first = service_->envelope();
  service_->Publish(2);
  auto prepared = Run(1);
  ASSERT_TRUE(prepared);
  const fs::path game = fs::path(prepared->Directory) / "Quellstorm.exe";
  ASSERT_TRUE(fs::remove(game));
  testing::WriteFile(game, "MZ this is not a program for this machine");
  fs::permissions(game, fs::perms(0755));

  EXPECT_EQ(Launch(2).error().message(), "could not start updated game; previous installation restored");
  EXPECT_EQ(Active(), (record{.Signed = {first}}));
  seenRecord failed;
  ASSERT_TRUE(readJSON(updater_.Root / kFailedFile, failed));
  EXPECT_EQ(failed.Sequence, 2u);
  EXPECT_TRUE(fs::is_empty(updater_.Root / kRunsDirectory));
}

// A game that ends without a receipt is known as soon as it has ended: the
// launch does not wait out its time limit, and says the player needs the
// previous release started again.
TEST_F(Launching, AGameThatEndsWithoutReportingIsRolledBackAtOnce) {
  InstallAndLaunch(1, 0);
  const std::string first = service_->envelope();
  for (const char* mode : {"exit", "crash"}) {
    SCOPED_TRACE(mode);
    std::error_code ignored;
    fs::remove(updater_.Root / kFailedFile, ignored);
    fs::remove(updater_.Root / kSeenFile, ignored);
    service_->Publish(2, mode);
    ASSERT_TRUE(Run(1));
    const LaunchOutcome outcome = updater_.Launch(Context::Background(), 2, 0);
    ASSERT_FALSE(outcome.status);
    EXPECT_EQ(outcome.status.error().message(), kGameEndedMessage);
    EXPECT_EQ(outcome.end, LaunchOutcome::End::kRolledBack);
    EXPECT_TRUE(outcome.game_ended);
    EXPECT_EQ(outcome.release.Sequence, 2u);
    EXPECT_EQ(Active(), (record{.Signed = {first}}));
    seenRecord failed;
    ASSERT_TRUE(readJSON(updater_.Root / kFailedFile, failed));
    EXPECT_EQ(failed.Sequence, 2u);
  }
}

// A launcher that starts the real game and ends is no crash: the game it
// started runs from the same version directory, and reports in later.
TEST_F(Launching, AGameThatRestartsItselfIsWaitedFor) {
  InstallAndLaunch(1, 0);
  service_->Publish(2, "relaunch");
  ASSERT_TRUE(Run(1));
  const LaunchOutcome outcome = updater_.Launch(Context::Background(), 2, 0);
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_EQ(outcome.end, LaunchOutcome::End::kCommitted);
  EXPECT_FALSE(Active().Pending);
}

TEST_F(Launching, AMissingGameIsRefusedBeforeTheAttempt) {
  service_->Publish(1);
  auto prepared = Run(0);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(fs::remove(fs::path(prepared->Directory) / "Quellstorm.exe"));
  EXPECT_EQ(Launch(1).error().message(), "release entrypoint missing");
  EXPECT_TRUE(Active().Pending);
  EXPECT_FALSE(Active().Attempted);
}

// A receipt that is never accepted keeps the launch waiting; a cancel request
// then ends it and puts the previous release back while the game runs on.
TEST_F(Launching, ReceiptsThatAreNotAcceptedNeverCommit) {
  InstallAndLaunch(1, 0);
  const std::string first = service_->envelope();
  for (const char* mode : {"never-ready", "wrong-token", "not-ready", "extra-member", "oversized"}) {
    SCOPED_TRACE(mode);
    std::error_code ignored;
    fs::remove(updater_.Root / kFailedFile, ignored);
    fs::remove(updater_.Root / kSeenFile, ignored);
    service_->Publish(2, mode);
    ASSERT_TRUE(Run(1));

    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Status launched;
    {
      // Once the game has written its receipt, or for a game that writes
      // none, once the launch waits for it. The updater's own receipt begins
      // with "ready"; the game library's carries a pid, and the wrong ones
      // the sample game writes by hand begin with the token.
      const bool game_writes = std::string_view(mode) != "never-ready";
      CancelWhen when_written(cancel, [&] {
        const std::string receipt = Receipt(updater_.Root);
        if (!game_writes) return !receipt.empty();
        return receipt.find("\"pid\"") != std::string::npos || receipt.starts_with("{\"token\"");
      });
      launched = Launch(2, 0, ctx);
    }
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message(), "context canceled");
    EXPECT_EQ(Active(), (record{.Signed = {first}}));
    seenRecord failed;
    ASSERT_TRUE(readJSON(updater_.Root / kFailedFile, failed));
    EXPECT_EQ(failed.Sequence, 2u);
    EXPECT_TRUE(fs::is_empty(updater_.Root / kRunsDirectory));
  }
}

// The game, or anything else, may put a pipe in the receipt's place: the
// receipt wait does not hang on it, and a cancel request still ends it.
TEST_F(Launching, APipeInPlaceOfTheReceiptIsNotWaitedOn) {
  InstallAndLaunch(1, 0);
  const std::string first = service_->envelope();
  service_->Publish(2, "never-ready");
  ASSERT_TRUE(Run(1));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::unique_ptr<testing::PipeInPlace> pipe;
  std::thread planter([&, cancel = cancel] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pipe && std::chrono::steady_clock::now() < until) {
      std::error_code ignored;
      for (const auto& launch : fs::directory_iterator(updater_.Root / kRunsDirectory, ignored)) {
        const fs::path receipt = launch.path() / kReceiptFile;
        if (fs::remove(receipt, ignored)) {
          pipe = std::make_unique<testing::PipeInPlace>(receipt, std::chrono::seconds(10));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel();
  });
  const Status launched = Launch(2, 0, ctx);
  planter.join();
  ASSERT_TRUE(pipe) << "no receipt to replace";
  EXPECT_FALSE(pipe->rescued()) << "the receipt wait hung on the pipe";
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message(), "context canceled");
  EXPECT_EQ(Active(), (record{.Signed = {first}}));
  EXPECT_TRUE(fs::is_empty(updater_.Root / kRunsDirectory));
}

TEST_F(Launching, AFailedFirstReleaseLeavesNoActiveRelease) {
  service_->Publish(1, "exit");
  ASSERT_TRUE(Run(0));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // Cancelled before the launch: the game is not started, the attempt rolls back.
  EXPECT_EQ(Launch(1, 0, ctx).error().message(), "context canceled");
  EXPECT_FALSE(fs::exists(updater_.Root / kActiveFile));
  EXPECT_FALSE(updater_.Active());
}

TEST_F(Launching, AnOldGameThatHasEndedIsNotWaitedFor) {
  service_->Publish(1);
  ASSERT_TRUE(Run(0));
  EXPECT_TRUE(Launch(1, -1)) << "zero or negative: there is no old game";
}

// The stable start: a release installed and never launched goes through the
// hand-over; a committed one starts plainly; nothing installed is said so.
TEST_F(Launching, StartHandsOverToANewReleaseAndStartsACommittedOnePlainly) {
  fs::create_directories(updater_.Root);
  LaunchOutcome outcome = updater_.Start(Context::Background(), 0);
  ASSERT_FALSE(outcome.status);
  EXPECT_EQ(outcome.status.error().message(), kNothingInstalledMessage);

  service_->Publish(1);
  ASSERT_TRUE(Run(0));
  outcome = updater_.Start(Context::Background(), 0);
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_EQ(outcome.end, LaunchOutcome::End::kCommitted);
  EXPECT_FALSE(Active().Pending);

  const fs::path plain = dir() / "plain-start";
  ASSERT_EQ(::setenv("SAMPLE_GAME_PLAIN", plain.c_str(), 1), 0);
  outcome = updater_.Start(Context::Background(), 0);
  ::unsetenv("SAMPLE_GAME_PLAIN");
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_EQ(outcome.end, LaunchOutcome::End::kStarted);
  EXPECT_EQ(outcome.release.Sequence, 1u);
  ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(plain); }));
  EXPECT_EQ(ReadFile(plain), outcome.release.Directory) << "started in its version directory";
}

// A launch that an updater left unfinished is settled before the start: no
// game runs, so the attempted release goes and the previous one starts.
TEST_F(Launching, StartRollsBackAnInterruptedLaunchFirst) {
  InstallAndLaunch(1, 0);
  const std::string first = service_->envelope();
  service_->Publish(2);
  ASSERT_TRUE(Run(1));
  record attempted = Active();
  attempted.Attempted = true;
  ASSERT_TRUE(atomicJSON(updater_.Root / kActiveFile, attempted));

  const LaunchOutcome outcome = updater_.Start(Context::Background(), 0);
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_EQ(outcome.end, LaunchOutcome::End::kStarted);
  EXPECT_EQ(outcome.release.Sequence, 1u);
  EXPECT_EQ(Active(), (record{.Signed = {first}}));
}

TEST_F(Launching, RefusesWhileAnotherUpdateRunsOrWithoutAnActiveRelease) {
  fs::create_directories(updater_.Root);
  {
    auto lock = acquire(updater_.Root / kLockFile);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(Launch(1).error().message(), "another update is already running");
    EXPECT_EQ(Run(0).error().message(), "another update is already running");
  }
  const Status launched = Launch(1);
  ASSERT_FALSE(launched);
  EXPECT_TRUE(launched.error().not_found()) << launched.error().message();
  EXPECT_FALSE(fs::exists(updater_.Root / kFailedFile));
}

}  // namespace
}  // namespace updater
