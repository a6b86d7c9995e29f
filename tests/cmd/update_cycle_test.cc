// Whole update cycles through the real program: a deployment that trusts the
// test release key, a local HTTPS release service, and the sample game.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/releases/encode.h"
#include "internal/store/layout.h"
#include "internal/store/record_file.h"
#include "internal/store/records.h"
#include "internal/updater/updater.h"
#include "tests/cmd/program.h"
#include "tests/support/release_fixture.h"
#include "tests/support/signing.h"
#include "tests/support/wait.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::ReadFile;
using testing::ReleaseService;

class UpdateCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_.path() / "service");
    fs::create_directories(status_.parent_path());
  }

  std::vector<std::string> Environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (temp_.path() / "config").string(),
                                    "SSL_CERT_FILE=" + service_.ca_bundle().string(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  std::vector<std::string> Arguments(const std::vector<std::string>& flags) const {
    std::vector<std::string> argv = {program_, "-gateway", service_.gateway(), "-status", status_.string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return argv;
  }

  testing::Child Start(const std::vector<std::string>& flags, const std::vector<std::string>& env = {}) {
    const fs::path scratch = temp_.path() / ("run-" + std::to_string(runs_++));
    fs::create_directories(scratch);
    return testing::StartProgram(program_, Arguments(flags), Environment(env), temp_.path(), scratch);
  }

  ProgramRun Run(const std::vector<std::string>& flags, const std::vector<std::string>& env = {}) {
    return testing::WaitProgram(Start(flags, env));
  }

  std::string Status() const { return ReadFile(status_); }

  record Active() const {
    record active;
    EXPECT_TRUE(readJSON(root_ / kActiveFile, active));
    return active;
  }

  std::vector<std::string> Versions() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / kVersionsDirectory)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Whether a launch has written its receipt file and so waits for the game.
  bool LaunchWaits() const {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root_ / kRunsDirectory, ignored)) {
      if (fs::exists(entry.path() / kReceiptFile)) return true;
    }
    return false;
  }

  // The last record of the status file.
  Result Outcome() const {
    Result outcome;
    EXPECT_TRUE(readJSON(status_, outcome));
    return outcome;
  }

  static std::string ErrorRecord(const std::string& message) {
    return releases::Encode(Result{.State = "error", .Message = message});
  }

  testing::TempDir temp_;
  const std::string program_ = std::string(UPDATER_BINARY_DIR) + "/updater-testkeys";
  const testing::SigningKey key_ = testing::SigningKey::FromPEMFile(testing::TestReleaseKeyPath().string());
  ReleaseService service_{temp_.path() / "service", key_};
  const fs::path status_ = temp_.path() / "status" / "status.json";
  const fs::path root_ = temp_.path() / "config" / "QuellStorm" / "installations" / "beta";
  int runs_ = 0;
};

TEST_F(UpdateCycle, PrepareLaunchCommitAndCleanupKeepAVersionWhoseGameStillRuns) {
  const auto first = service_.Publish(1);
  ProgramRun prepare = Run({"-action", "prepare", "-current", "0"});
  ASSERT_EQ(prepare.exit_code, 0) << prepare.err;
  const fs::path first_directory = root_ / kVersionsDirectory / ("1-" + first.SHA256.substr(0, 16));
  EXPECT_EQ(Status(), releases::Encode(Result{.State = "ready",
                                              .Directory = first_directory.string(),
                                              .Sequence = 1,
                                              .Build = first.Build,
                                              .Entrypoint = "Quellstorm.exe"}));

  // The first game stays at its menu for a while: its run marker protects it.
  ProgramRun launch = Run({"-action", "launch", "-sequence", "1"}, {"SAMPLE_GAME_LINGER_MS=60000"});
  ASSERT_EQ(launch.exit_code, 0) << launch.err;
  EXPECT_EQ(launch.err, "");
  EXPECT_FALSE(Active().Pending);
  std::int64_t first_game = 0;
  for (const auto& entry : fs::directory_iterator(first_directory)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kRunMarkerPrefix)) first_game = std::stoll(name.substr(5));
  }
  ASSERT_GT(first_game, 0);

  for (std::uint64_t sequence = 2; sequence <= 3; ++sequence) {
    service_.Publish(sequence);
    const std::string current = std::to_string(sequence - 1);
    ASSERT_EQ(Run({"-action", "prepare", "-current", current}).exit_code, 0);
    EXPECT_EQ(Status().find(R"({"state":"ready")"), 0u) << Status();
    ASSERT_EQ(Run({"-action", "launch", "-sequence", std::to_string(sequence)}).exit_code, 0);
    EXPECT_EQ(Outcome().State, "committed");
    EXPECT_EQ(Outcome().Sequence, sequence);
  }
  ASSERT_EQ(Versions().size(), 3u) << "releases 3 (active) and 2 (previous), and 1 while its game runs";
  EXPECT_TRUE(Versions()[0].starts_with("1-"));

  kill(static_cast<pid_t>(first_game), SIGTERM);
  ASSERT_TRUE(testing::WaitFor([&] { return kill(static_cast<pid_t>(first_game), 0) != 0; }));
  service_.Publish(4);
  ASSERT_EQ(Run({"-action", "prepare", "-current", "3"}).exit_code, 0);
  ASSERT_EQ(Run({"-action", "launch", "-sequence", "4"}).exit_code, 0);
  ASSERT_EQ(Versions().size(), 2u);
  EXPECT_TRUE(Versions()[0].starts_with("3-"));
  EXPECT_TRUE(Versions()[1].starts_with("4-"));
}

// A cancel request made before the launch runs: the game is never started,
// and the launch is rolled back and reported as cancelled.
TEST_F(UpdateCycle, ALaunchCancelledBeforeItRunsNeverStartsTheGame) {
  service_.Publish(1);
  ASSERT_EQ(Run({"-action", "prepare"}).exit_code, 0);
  testing::WriteFile(status_.parent_path() / "cancel", "");
  const fs::path started = temp_.path() / "game-started";
  ProgramRun launch = Run({"-action", "launch", "-sequence", "1"}, {"SAMPLE_GAME_STARTED=" + started.string()});
  EXPECT_EQ(launch.exit_code, 1);
  EXPECT_EQ(launch.err, "context canceled\n");
  EXPECT_EQ(Outcome().State, "rolled-back");
  EXPECT_EQ(Outcome().Message, "context canceled");
  EXPECT_FALSE(fs::exists(root_ / kActiveFile));
  // A game that was started would have made its file by now.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(fs::exists(started)) << "the game was started";
}

TEST_F(UpdateCycle, AFailedLaunchIsReportedAndRefusedUntilRetry) {
  service_.Publish(1, "exit");
  ASSERT_EQ(Run({"-action", "prepare"}).exit_code, 0);
  // The game exits without a receipt: the launch fails as soon as it has
  // ended. There was no release before it, so nothing starts instead.
  const fs::path plain = temp_.path() / "plain-start";
  ProgramRun launched = Run({"-action", "launch", "-sequence", "1"}, {"SAMPLE_GAME_PLAIN=" + plain.string()});
  EXPECT_EQ(launched.exit_code, 1);
  EXPECT_EQ(launched.err, std::string(kGameEndedMessage) + "\n");
  EXPECT_EQ(Outcome().State, "rolled-back");
  EXPECT_EQ(Outcome().Sequence, 1u);
  EXPECT_EQ(Outcome().Message, kGameEndedMessage);
  EXPECT_FALSE(fs::exists(root_ / kActiveFile));
  EXPECT_FALSE(fs::exists(plain));

  const std::string refused = "this release did not launch successfully; retry or use the installed game";
  ASSERT_EQ(Run({"-action", "prepare"}).exit_code, 0);
  EXPECT_EQ(Status(), ErrorRecord(refused));
  ASSERT_EQ(Run({"-action", "prepare", "-retry"}).exit_code, 0);
  EXPECT_EQ(Status().find(R"({"state":"ready")"), 0u) << Status();
}

// A new release that crashes at start: the previous one is back and started
// again, plainly, so the player keeps playing; the record says why.
TEST_F(UpdateCycle, ANewReleaseThatCrashesAtStartGivesThePlayerThePreviousOneAgain) {
  const auto first = service_.Publish(1);
  const std::string first_envelope = service_.envelope();
  ASSERT_EQ(Run({"-action", "prepare"}).exit_code, 0);
  ASSERT_EQ(Run({"-action", "launch", "-sequence", "1"}).exit_code, 0);
  service_.Publish(2, "crash");
  ASSERT_EQ(Run({"-action", "prepare", "-current", "1"}).exit_code, 0);

  const fs::path plain = temp_.path() / "plain-start";
  const ProgramRun launched = Run({"-action", "launch", "-sequence", "2"}, {"SAMPLE_GAME_PLAIN=" + plain.string()});
  EXPECT_EQ(launched.exit_code, 1);
  EXPECT_EQ(launched.err, std::string(kGameEndedMessage) + "\n");
  EXPECT_EQ(Outcome().State, "rolled-back");
  EXPECT_EQ(Outcome().Sequence, 2u);
  EXPECT_EQ(Outcome().Message, kGameEndedMessage);
  EXPECT_EQ(Active(), (record{.Signed = {first_envelope}}));
  ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(plain); }));
  EXPECT_EQ(ReadFile(plain), (root_ / kVersionsDirectory / ("1-" + first.SHA256.substr(0, 16))).string());
}

// The stable start: nothing installed is said so; an installer's two steps
// (prepare, then start) hand over to the first release; later starts start
// the active release plainly, without the network.
TEST_F(UpdateCycle, StartInstallsFromNothingInTwoStepsThenStartsPlainly) {
  ProgramRun start = Run({"-action", "start"});
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_EQ(start.err, std::string(kNothingInstalledMessage) + "\n");
  EXPECT_EQ(Status(), ErrorRecord(kNothingInstalledMessage));

  service_.Publish(1);
  ASSERT_EQ(Run({"-action", "prepare"}).exit_code, 0);
  start = Run({"-action", "start"});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(Outcome().State, "committed");
  EXPECT_FALSE(Active().Pending);

  const int requests = service_.server().Requests();
  const fs::path plain = temp_.path() / "plain-start";
  start = Run({"-action", "start", "-gateway", "https://unreachable.invalid"}, {"SAMPLE_GAME_PLAIN=" + plain.string()});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(Outcome().State, "started");
  EXPECT_EQ(Outcome().Sequence, 1u);
  ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(plain); }));
  EXPECT_EQ(service_.server().Requests(), requests) << "no request";

  // Every run told the diagnostic log how it began and ended.
  const std::string log = ReadFile(root_ / kLogFile);
  for (const char* line : {" start start ", " outcome start: error sequence 0: no game is installed\n",
                           " outcome prepare: ready sequence 1\n", " outcome start: committed sequence 1\n",
                           " outcome start: started sequence 1\n", " exit 0\n", " exit 1\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  }
}

TEST_F(UpdateCycle, ALaunchThatDoesNotMatchIsReportedOnStandardErrorWithOne) {
  service_.Publish(1);
  ASSERT_EQ(Run({"-action", "prepare"}).exit_code, 0);
  ProgramRun launch = Run({"-action", "launch", "-sequence", "2"});
  EXPECT_EQ(launch.exit_code, 1);
  EXPECT_EQ(launch.err, "launch does not match the active signed release\n");
  EXPECT_EQ(Status(), ErrorRecord("launch does not match the active signed release"));
}

TEST_F(UpdateCycle, ACancelFileDuringTheDownloadEndsItAndLeavesNoStagingDirectory) {
  auto manifest = service_.Publish(1);
  // The body stops after its first piece until the run has ended: only the
  // cancel can end the download.
  const testing::PieceGate gate(2);
  service_.server().Route(
      manifest.URL.substr(service_.gateway().size()),
      testing::Reply{
          .body = std::string(static_cast<std::size_t>(manifest.Size), 'x'), .piece = 64, .before_piece = gate.Hook()});

  testing::Child prepare = Start({"-action", "prepare"});
  // Past the first report of 0 bytes, which comes before the request: the
  // cancel strikes in the middle of the body.
  const auto transferring = [&] {
    const std::string status = Status();
    return status.find("downloading") != std::string::npos && status.find(R"("downloaded":0,)") == std::string::npos;
  };
  ASSERT_TRUE(testing::WaitFor(transferring)) << Status();
  testing::WriteFile(status_.parent_path() / "cancel", "");
  ProgramRun run = testing::WaitProgram(prepare);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(Status(), ErrorRecord("context canceled"));
  EXPECT_TRUE(fs::is_empty(root_ / kVersionsDirectory));
}

// The updater dies between marking the attempt and the commit; the next
// prepare settles the launch by the sequence the caller runs.
TEST_F(UpdateCycle, AnInterruptedLaunchIsSettledByTheNextPrepareBothWays) {
  service_.Publish(1);
  ASSERT_EQ(Run({"-action", "prepare"}).exit_code, 0);
  ASSERT_EQ(Run({"-action", "launch", "-sequence", "1"}).exit_code, 0);
  const std::string first = service_.envelope();
  service_.Publish(2, "never-ready");
  const std::string second = service_.envelope();

  for (const bool game_runs_new_release : {true, false}) {
    SCOPED_TRACE(game_runs_new_release ? "commit" : "roll back");
    ASSERT_EQ(Run({"-action", "prepare", "-current", "1"}).exit_code, 0);
    // Killed once the new game runs: until its start has reached exec, a
    // forked copy of the updater still holds the update lock.
    const fs::path started = temp_.path() / (game_runs_new_release ? "started-1" : "started-2");
    testing::Child launch =
        Start({"-action", "launch", "-sequence", "2"}, {"SAMPLE_GAME_STARTED=" + started.string()});
    ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(started); }));
    record attempted;
    ASSERT_TRUE(readJSON(root_ / kActiveFile, attempted) && attempted.Attempted);
    kill(launch.pid, SIGKILL);
    EXPECT_EQ(testing::WaitProgram(launch).exit_code, 128 + SIGKILL);

    const std::string current = game_runs_new_release ? "2" : "1";
    ASSERT_EQ(Run({"-action", "prepare", "-current", current}).exit_code, 0);
    if (game_runs_new_release) {
      EXPECT_EQ(Active(), (record{.Signed = {second}, .Previous = {first}}));
      EXPECT_EQ(Status(), releases::Encode(Result{.State = "current", .Sequence = 2}));
      // Back to the old release for the second round.
      ASSERT_TRUE(atomicJSON(root_ / kActiveFile, record{.Signed = {first}}));
      std::error_code ignored;
      fs::remove(root_ / kSeenFile, ignored);
    } else {
      EXPECT_EQ(Active(), (record{.Signed = {first}}));
      EXPECT_EQ(Status(), ErrorRecord("this release did not launch successfully; retry or use the installed game"));
    }
  }
}

}  // namespace
}  // namespace updater
