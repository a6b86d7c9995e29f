// The update side of the game library against the real updater (the
// deployment that trusts the test key) and a local HTTPS release service.

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "game/updater_game.hpp"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/store/layout.h"
#include "internal/store/record_file.h"
#include "internal/store/records.h"
#include "tests/cmd/program.h"
#include "tests/support/release_fixture.h"
#include "tests/support/signing.h"
#include "tests/support/wait.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kUpdater = std::string(UPDATER_BINARY_DIR) + "/updater-testkeys";

// What a game loop saw of one run.
struct Watched {
  updater_game_code code = UPDATER_GAME_RUNNING;
  std::string message;
  std::vector<updater_game_progress> steps;  // state texts copied into `states`
  std::vector<std::string> states;
};

class UpdateSide : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_.path() / "service");
    // The updater inherits the game's environment.
    setenv("XDG_CONFIG_HOME", (temp_.path() / "config").c_str(), 1);
    setenv("SSL_CERT_FILE", service_.ca_bundle().c_str(), 1);
  }

  updater_game::Update Start(std::uint64_t current = 0, const std::string& updater = kUpdater) {
    const std::string gateway = service_.gateway();
    updater_game_update_options options = updater_game::UpdateOptions();
    options.updater = updater.c_str();
    options.current = current;
    options.gateway = gateway.c_str();
    updater_game::Update update;
    updater_game_error error{};
    EXPECT_EQ(updater_game::StartUpdate(options, update, error), UPDATER_GAME_OK) << error.message;
    return update;
  }

  // Polls like a game loop, one frame every 10 ms, until the run ends;
  // `on_step` sees each new progress state.
  template <typename OnStep>
  static Watched Watch(updater_game_update* update, OnStep on_step) {
    Watched watched;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      updater_game_error error{};
      watched.code = updater_game_update_poll(update, &error);
      const updater_game_progress step = *updater_game_update_progress(update);
      if (*step.state != '\0' && (watched.states.empty() || watched.states.back() != step.state ||
                                  watched.steps.back().downloaded != step.downloaded)) {
        watched.states.push_back(step.state);
        watched.steps.push_back(step);
        on_step(watched.states.back());
      }
      if (watched.code != UPDATER_GAME_RUNNING) {
        if (watched.code < 0) watched.message = error.message;
        return watched;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the updater did not end";
    return watched;
  }
  static Watched Watch(updater_game_update* update) {
    return Watch(update, [](const std::string&) {});
  }

  // Serves release `sequence`'s archive in pieces, so that it downloads for a while.
  void ServeSlowly(std::uint64_t sequence, const std::string& bytes) {
    service_.server().Route(
        "/releases/release-" + std::to_string(sequence) + ".zip",
        testing::Reply{.body = bytes, .piece = bytes.size() / 20 + 1, .pause = std::chrono::milliseconds(150)});
  }

  std::string Archive(std::uint64_t sequence) const {
    return testing::ReadFile(temp_.path() / "service" / ("release-" + std::to_string(sequence) + ".zip"));
  }

  testing::TempDir temp_;
  const testing::SigningKey key_ = testing::SigningKey::FromPEMFile(testing::TestReleaseKeyPath().string());
  testing::ReleaseService service_{temp_.path() / "service", key_};
  const fs::path root_ = temp_.path() / "config" / "QuellStorm" / "installations" / "beta";
};

TEST_F(UpdateSide, ShowsProgressInOrderAndDecodesTheReadyResult) {
  const auto manifest = service_.Publish(1);
  ServeSlowly(1, Archive(1));
  // A slow answer keeps the first step on show for a few frames.
  service_.server().Route(testing::ReleaseService::kManifestPath,
                          testing::Reply{.body = service_.envelope(), .delay = std::chrono::milliseconds(300)});
  const auto update = Start();
  const Watched watched = Watch(update.get());
  ASSERT_EQ(watched.code, UPDATER_GAME_OK) << watched.message;

  const std::vector<std::string> order = {"checking", "downloading", "verifying", "installing"};
  std::size_t at = 0;
  for (const auto& state : watched.states) {
    const auto found = std::find(order.begin() + static_cast<std::ptrdiff_t>(at), order.end(), state);
    ASSERT_NE(found, order.end()) << state << " out of order";
    at = static_cast<std::size_t>(found - order.begin());
  }
  EXPECT_EQ(watched.states.front(), "checking");
  EXPECT_GE(std::count(watched.states.begin(), watched.states.end(), "downloading"), 2)
      << "a slow download shows more than its start";
  // Within a state the total stays and the count never goes back; verifying
  // counts the unpacked bytes, the other steps the archive's.
  for (std::size_t i = 0; i < watched.steps.size(); ++i) {
    const std::string& state = watched.states[i];
    const std::int64_t total = state == "checking" ? 0 : state == "verifying" ? manifest.UnpackedSize : manifest.Size;
    EXPECT_EQ(watched.steps[i].total, total) << state;
    if (i > 0 && watched.states[i - 1] == state) {
      EXPECT_GE(watched.steps[i].downloaded, watched.steps[i - 1].downloaded) << state;
    }
  }

  const updater_game_result& result = *updater_game_update_result(update.get());
  EXPECT_STREQ(result.state, "ready");
  EXPECT_EQ(result.directory, (root_ / kVersionsDirectory / ("1-" + manifest.SHA256.substr(0, 16))).string());
  EXPECT_EQ(result.sequence, 1u);
  EXPECT_EQ(result.build, manifest.Build);
  EXPECT_STREQ(result.entrypoint, "Quellstorm.exe");
  EXPECT_STREQ(result.message, "");
  EXPECT_EQ(result.exit_code, 0);

  updater_game_error error{};
  EXPECT_EQ(updater_game_update_poll(update.get(), &error), UPDATER_GAME_OK) << "the end is kept";
}

TEST_F(UpdateSide, CancelEndsTheRunWhileItDownloads) {
  service_.Publish(1);
  // The second half of the archive is held back until the run has ended, so
  // only the cancel can end the download, however slowly the machine runs.
  const std::string archive = Archive(1);
  const testing::PieceGate gate(2);
  service_.server().Route(
      "/releases/release-1.zip",
      testing::Reply{.body = archive, .piece = archive.size() / 2 + 1, .before_piece = gate.Hook()});
  const auto update = Start();
  bool cancelled = false;
  const Watched watched = Watch(update.get(), [&](const std::string& state) {
    if (state != "downloading" || cancelled) return;
    cancelled = true;
    updater_game_error error{};
    EXPECT_EQ(updater_game_update_cancel(update.get(), &error), UPDATER_GAME_OK) << error.message;
  });
  ASSERT_EQ(watched.code, UPDATER_GAME_OK) << watched.message;
  const updater_game_result& result = *updater_game_update_result(update.get());
  EXPECT_STREQ(result.state, "error");
  // Cancelled before or after the answer began, the run says so.
  EXPECT_STREQ(result.message, "context canceled");
  EXPECT_FALSE(fs::exists(root_ / kActiveFile));
}

TEST_F(UpdateSide, AFailedPreparesMessageIsPassedThrough) {
  service_.Publish(1);
  std::string bytes = Archive(1);
  bytes[bytes.size() / 2] ^= 0x01;
  service_.server().Route("/releases/release-1.zip", testing::Reply::Ok(bytes));
  const auto update = Start();
  ASSERT_EQ(Watch(update.get()).code, UPDATER_GAME_OK);
  const updater_game_result& result = *updater_game_update_result(update.get());
  EXPECT_STREQ(result.state, "error");
  EXPECT_STREQ(result.message, "release hash or length mismatch; current game was kept");
  EXPECT_EQ(result.sequence, 0u);
}

// Stand-ins for an updater that goes wrong: shell scripts that find their
// -status path and misbehave. Like the updater they replace the status file
// whole (write beside it, then rename), so the poller never sees it half
// written and each case ends the same way however the runs interleave.
TEST_F(UpdateSide, AnUpdaterThatEndsWithoutAResultIsAnError) {
  const std::string put_status =
      "while [ \"$1\" != -status ]; do shift; done; status=$2; "
      "put() { printf '%s' \"$1\" > \"$status.new\" && mv \"$status.new\" \"$status\"; }; put ";
  const struct {
    std::string script;
    updater_game_code code;
    std::string message;
  } cases[] = {
      {"exit 2", UPDATER_GAME_ERROR_DIED, "updater ended with exit code 2 without a result"},
      {put_status + "'{\"state\":\"checking\",\"downloaded\":0,\"total\":0}'", UPDATER_GAME_ERROR_DIED,
       "updater ended with exit code 0 without a result"},
      {"kill -9 $$", UPDATER_GAME_ERROR_DIED, "updater was killed by signal 9 without a result"},
      {put_status + "'{\"state\":\"ready\",'", UPDATER_GAME_ERROR_STATUS,
       "status file does not decode: expected a text"},
      {put_status + "'{\"state\":\"ready\",\"sequence\":1,\"menu\":1}'", UPDATER_GAME_ERROR_STATUS,
       "status file does not decode: unknown member menu"},
      {put_status + "'{\"state\":\"ready\",\"sequence\":-1}'", UPDATER_GAME_ERROR_STATUS,
       "status file does not decode: sequence out of range"},
  };
  int index = 0;
  for (const auto& [script, code, message] : cases) {
    SCOPED_TRACE(script);
    const fs::path program = temp_.path() / ("updater-" + std::to_string(index++) + ".sh");
    testing::WriteFile(program, "#!/bin/sh\n" + script + "\n");
    fs::permissions(program, fs::perms::owner_all);
    const auto update = Start(0, program.string());
    const Watched watched = Watch(update.get());
    EXPECT_EQ(watched.code, code);
    EXPECT_EQ(watched.message, message);
    EXPECT_EQ(updater_game_update_result(update.get()), nullptr);
  }
}

TEST_F(UpdateSide, AMissingUpdaterIsRefusedAtTheStart) {
  const std::string missing = (temp_.path() / "no-updater").string();
  updater_game_update_options options = updater_game::UpdateOptions();
  options.updater = missing.c_str();
  updater_game::Update update;
  updater_game_error error{};
  EXPECT_EQ(updater_game::StartUpdate(options, update, error), UPDATER_GAME_ERROR_NO_UPDATER);
  EXPECT_EQ(std::string(error.message), "updater executable not found: " + missing);
  EXPECT_FALSE(update);
  EXPECT_EQ(updater_game_hand_over(missing.c_str(), 1, &error), UPDATER_GAME_ERROR_NO_UPDATER);
  EXPECT_EQ(updater_game_hand_over(kUpdater.c_str(), 0, &error), UPDATER_GAME_ERROR_USAGE);
}

// The sample game runs both sides: started by hand it prepares release 1 and
// hands over; the updater starts release 1's game, which reports ready.
TEST_F(UpdateSide, TheSampleGameUpdatesItselfThroughBothSides) {
  service_.Publish(1);
  const fs::path scratch = temp_.path() / "game";
  fs::create_directories(scratch);
  const std::string game = testing::SampleGamePath().string();
  const auto run = testing::RunProgram(game, {game, "--updater=" + kUpdater, "--gateway=" + service_.gateway()},
                                       {"XDG_CONFIG_HOME=" + (temp_.path() / "config").string(),
                                        "SSL_CERT_FILE=" + service_.ca_bundle().string(), "PATH=/usr/bin:/bin"},
                                       temp_.path(), scratch);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("result ready 1 \n"), std::string::npos) << run.out;

  // The launch goes on after the game has quit; it commits once the new game
  // has reported, and removes its launch directory last.
  record active;
  const auto finished = [&] {
    return readJSON(root_ / kActiveFile, active) && !active.Pending && fs::is_empty(root_ / kRunsDirectory);
  };
  ASSERT_TRUE(testing::WaitFor(finished));
  EXPECT_FALSE(active.Pending) << "release 1 was committed";
  EXPECT_FALSE(active.Attempted);
}

// After a hand-over, the next start of the game learns what became of it,
// once: committed, or rolled back with the updater's reason.
TEST_F(UpdateSide, TheNextStartIsToldWhatBecameOfTheHandOver) {
  const auto last = [] {
    updater_game_hand_over_outcome outcome = updater_game::HandOverOutcome();
    updater_game_error error{};
    EXPECT_EQ(updater_game_last_hand_over(&outcome, &error), UPDATER_GAME_OK) << error.message;
    return outcome;
  };
  // The outcome the updater records once the game has quit and it has ended.
  const auto final_outcome = [&] {
    updater_game_hand_over_outcome outcome = last();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (outcome.state == UPDATER_GAME_HAND_OVER_PENDING && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      outcome = last();
    }
    return outcome;
  };
  const auto play = [&](std::uint64_t current) {
    const std::string game = testing::SampleGamePath().string();
    const fs::path scratch = temp_.path() / ("game-" + std::to_string(current));
    fs::create_directories(scratch);
    const auto run = testing::RunProgram(
        game,
        {game, "--updater=" + kUpdater, "--gateway=" + service_.gateway(), "--current=" + std::to_string(current)},
        {"XDG_CONFIG_HOME=" + (temp_.path() / "config").string(), "SSL_CERT_FILE=" + service_.ca_bundle().string(),
         "PATH=/usr/bin:/bin"},
        temp_.path(), scratch);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  };
  EXPECT_EQ(last().state, UPDATER_GAME_HAND_OVER_NONE);

  const auto first = service_.Publish(1);
  play(0);
  updater_game_hand_over_outcome outcome = final_outcome();
  EXPECT_EQ(outcome.state, UPDATER_GAME_HAND_OVER_COMMITTED);
  EXPECT_EQ(outcome.sequence, 1u);
  EXPECT_EQ(std::string(outcome.build), first.Build);
  EXPECT_EQ(last().state, UPDATER_GAME_HAND_OVER_NONE) << "told once";

  service_.Publish(2, "crash");
  play(1);
  outcome = final_outcome();
  EXPECT_EQ(outcome.state, UPDATER_GAME_HAND_OVER_ROLLED_BACK);
  EXPECT_EQ(outcome.sequence, 2u);
  EXPECT_EQ(std::string(outcome.message),
            "updated game ended before it reached its menu; previous installation restored");

  updater_game_hand_over_outcome other = updater_game::HandOverOutcome();
  other.size -= 1;
  EXPECT_EQ(updater_game_last_hand_over(&other, nullptr), UPDATER_GAME_ERROR_USAGE);
}

// Options made without the initialiser, or by a build with another layout,
// are refused before anything starts; the library names its version and
// every code without an error buffer.
TEST_F(UpdateSide, OptionsOfAnotherSizeAreRefusedAndCodesHaveTexts) {
  for (const std::size_t size :
       {std::size_t{0}, sizeof(updater_game_update_options) - 1, sizeof(updater_game_update_options) + 8}) {
    updater_game_update_options options = updater_game::UpdateOptions();
    options.updater = kUpdater.c_str();
    options.size = size;
    updater_game::Update update;
    updater_game_error error{};
    EXPECT_EQ(updater_game::StartUpdate(options, update, error), UPDATER_GAME_ERROR_USAGE) << size;
    EXPECT_STREQ(error.message, "updater_game_update_start: options not made with UPDATER_GAME_UPDATE_OPTIONS");
    EXPECT_FALSE(update);
  }
  EXPECT_EQ(updater_game_version(), std::uint32_t{UPDATER_GAME_VERSION});
  std::vector<std::string> texts;
  for (int code = UPDATER_GAME_ERROR_USAGE; code <= UPDATER_GAME_RUNNING; ++code) {
    texts.push_back(updater_game_code_text(static_cast<updater_game_code>(code)));
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end()) << "each code its own text";
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "unknown code"), 0);
  EXPECT_STREQ(updater_game_code_text(static_cast<updater_game_code>(-99)), "unknown code");
  EXPECT_STREQ(updater_game_code_text(UPDATER_GAME_ERROR_NO_UPDATER), "updater executable not found");
}

// A status file swapped for a FIFO without a writer: the library's read
// must neither wait for one (the game loop would stop) nor take it for a record.
TEST_F(UpdateSide, AStatusFileSwappedForAFifoNeverBlocksThePoll) {
  const fs::path made = temp_.path() / "fifo-made";
  const fs::path program = temp_.path() / "updater-fifo.sh";
  testing::WriteFile(program,
                     "#!/bin/sh\nwhile [ \"$1\" != -status ]; do shift; done; status=$2\n"
                     "mkfifo \"$status\" && : > '" +
                         made.string() +
                         "'\n"
                         "while [ ! -e \"$(dirname \"$status\")/cancel\" ]; do sleep 0.01; done\n");
  fs::permissions(program, fs::perms::owner_all);
  const auto update = Start(0, program.string());
  updater_game_error error{};
  while (!fs::exists(made)) {
    ASSERT_EQ(updater_game_update_poll(update.get(), &error), UPDATER_GAME_RUNNING) << error.message;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Past the read interval, so that each of these polls reads the status file.
  for (int frame = 0; frame < 3; ++frame) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(updater_game_update_poll(update.get(), &error), UPDATER_GAME_RUNNING) << error.message;
  }
  ASSERT_EQ(updater_game_update_cancel(update.get(), &error), UPDATER_GAME_OK) << error.message;
  const Watched watched = Watch(update.get());
  EXPECT_EQ(watched.code, UPDATER_GAME_ERROR_SYSTEM);
  EXPECT_TRUE(watched.message.ends_with("status.json: not a regular file")) << watched.message;
}

// The updater that started this game still holds the lock while it commits:
// a prepare started then is refused, and the library waits ("waiting") and
// starts it again instead of showing the refusal.
TEST_F(UpdateSide, ALockStillHeldAfterTheStartIsWaitedFor) {
  service_.Publish(1);
  fs::create_directories(root_);
  auto lock = platform::File::OpenOrCreate(root_ / kLockFile, platform::Mode::kPrivateRecord);
  ASSERT_TRUE(lock && lock->TryLock());
  const auto update = Start();
  int waits = 0;
  const Watched watched = Watch(update.get(), [&](const std::string& state) {
    if (state != "waiting" || waits++ > 0) return;
    EXPECT_EQ(updater_game_update_result(update.get()), nullptr);
    ASSERT_TRUE(lock->Close());  // the launching updater is done
  });
  ASSERT_EQ(watched.code, UPDATER_GAME_OK) << watched.message;
  EXPECT_GE(waits, 1) << "the lock was refused once at least";
  const updater_game_result& result = *updater_game_update_result(update.get());
  EXPECT_STREQ(result.state, "ready") << result.message;
  EXPECT_EQ(result.sequence, 1u);
}

// A cancel while the library waits for the lock ends the run with the refusal.
TEST_F(UpdateSide, ACancelWhileWaitingForTheLockEndsWithTheRefusal) {
  fs::create_directories(root_);
  auto lock = platform::File::OpenOrCreate(root_ / kLockFile, platform::Mode::kPrivateRecord);
  ASSERT_TRUE(lock && lock->TryLock());
  const auto update = Start();
  const Watched watched = Watch(update.get(), [&](const std::string& state) {
    if (state != "waiting") return;
    updater_game_error error{};
    EXPECT_EQ(updater_game_update_cancel(update.get(), &error), UPDATER_GAME_OK) << error.message;
  });
  ASSERT_EQ(watched.code, UPDATER_GAME_OK) << watched.message;
  const updater_game_result& result = *updater_game_update_result(update.get());
  EXPECT_STREQ(result.state, "error");
  EXPECT_STREQ(result.message, "another update is already running");
}

// The integration guide's flow over three successive updates: a game started
// by the updater reports ready and at once checks for an update, while the
// updater that started it still commits; the check must end without an error.
TEST_F(UpdateSide, TheGuidesFlowShowsNoErrorOverThreeUpdates) {
  const std::string game = testing::SampleGamePath().string();
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    SCOPED_TRACE(sequence);
    service_.Publish(sequence);
    const fs::path check = temp_.path() / ("check-" + std::to_string(sequence));
    const fs::path scratch = temp_.path() / ("game-" + std::to_string(sequence));
    fs::create_directories(scratch);
    const auto run = testing::RunProgram(
        game,
        {game, "--updater=" + kUpdater, "--gateway=" + service_.gateway(), "--current=" + std::to_string(sequence - 1)},
        {"XDG_CONFIG_HOME=" + (temp_.path() / "config").string(), "SSL_CERT_FILE=" + service_.ca_bundle().string(),
         "PATH=/usr/bin:/bin", "SAMPLE_GAME_CHECK=" + check.string(), "SAMPLE_GAME_UPDATER=" + kUpdater,
         "SAMPLE_GAME_GATEWAY=" + service_.gateway()},
        temp_.path(), scratch);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    ASSERT_NE(run.out.find("result ready " + std::to_string(sequence) + " \n"), std::string::npos) << run.out;

    // The new game's check, written once it has ended.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline && !fs::exists(check)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(check)) << "the game started by the updater checked for an update";
    const std::string seen = testing::ReadFile(check);
    EXPECT_EQ(seen.find("error"), std::string::npos) << seen;
    EXPECT_NE(seen.find("result current "), std::string::npos) << seen;

    // The next round starts once this launch has committed and let go.
    record active;
    const auto committed = [&] {
      return readJSON(root_ / kActiveFile, active) && !active.Pending && fs::is_empty(root_ / kRunsDirectory);
    };
    while (Clock::now() < deadline && !committed()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(committed());
  }
}

}  // namespace
}  // namespace updater
