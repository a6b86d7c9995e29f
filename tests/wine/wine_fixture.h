// Whole update cycles of updater.exe under Wine, driven from the Linux side:
// the Windows build's updater for the test key and its sample game, a local
// HTTPS release service for "localhost" whose CA reaches the updater through
// SSL_CERT_FILE (without it Wine trusts anything in its own store), and a
// profile of the test's own, set from the Windows side, whose user name has
// non-ASCII letters, a space and an apostrophe, as a player's may have: every
// test runs with AppData, the temporary directory and the status file there.
#ifndef UPDATER_TESTS_WINE_WINE_FIXTURE_H_
#define UPDATER_TESTS_WINE_WINE_FIXTURE_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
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
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/wine.h"

namespace updater::testing {

namespace fs = std::filesystem;

// Whether `child` has ended; reaps it when it has.
inline bool Ended(Child& child, ProgramRun& run) {
  int status = 0;
  if (waitpid(child.pid, &status, WNOHANG) != child.pid) return false;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = ReadFile(child.out_path);
  run.err = ReadFile(child.err_path);
  child.pid = -1;
  return true;
}

// How one run of the updater differs from the fixture's defaults.
struct RunOptions {
  std::vector<std::string> env{};             // NAME=value; SSL_CERT_FILE names the service's CA unless given
  std::optional<fs::path> appdata{};          // else the fixture's
  std::optional<std::string> appdata_text{};  // AppData as given, relative ones included; else `appdata`
  std::optional<fs::path> status{};           // else the fixture's
  std::optional<std::string> gateway{};       // else the release service's
};

class WineUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (WindowsBuildDir().empty()) {
      GTEST_SKIP() << "no Windows build given: configure with -DUPDATER_WINDOWS_BUILD_DIR=<the directory of "
                      "scripts/build-windows.sh> to run updater.exe under Wine";
    }
    wine_.emplace(WindowsBuildDir());
    for (const char* program : {kUpdater, kSampleGame, "windows-helper.exe"}) {
      ASSERT_TRUE(fs::exists(wine_->Program(program))) << wine_->Program(program) << " is not built";
    }
    service_.emplace(temp_.path() / "service", key_,
                     ReleaseServiceOptions{.game = wine_->Program(kSampleGame), .address = "localhost"});
    fs::create_directories(temp_.path() / "service");
    fs::create_directories(status_.parent_path());
    fs::create_directories(temp_directory_);
  }

  void TearDown() override {
    for (Child& child : helpers_) {
      if (child.pid > 0) {
        kill(-child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
      }
    }
  }

  std::vector<std::string> Environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env = extra;
    if (std::ranges::none_of(extra, [](const std::string& e) { return e.starts_with("SSL_CERT_FILE="); })) {
      env.push_back("SSL_CERT_FILE=" + WindowsPath(service_->ca_bundle()));
    }
    return env;
  }

  Child Start(const std::vector<std::string>& flags, const RunOptions& options = {}) {
    const fs::path scratch = temp_.path() / ("run-" + std::to_string(runs_++));
    fs::create_directories(scratch);
    std::vector<std::string> args = {"-gateway", options.gateway.value_or(service_->gateway()), "-status",
                                     WindowsPath(options.status.value_or(status_))};
    args.insert(args.end(), flags.begin(), flags.end());
    return wine_->Start(Profile{options.appdata_text.value_or(WindowsPath(options.appdata.value_or(appdata_))),
                                WindowsPath(temp_directory_)},
                        wine_->Program(kUpdater), args, Environment(options.env), scratch);
  }

  // Runs the updater to its end.
  ProgramRun Run(const std::vector<std::string>& flags, const RunOptions& options = {}) {
    return WaitProgram(Start(flags, options));
  }

  // Runs the Windows helper to its end.
  ProgramRun Helper(const std::vector<std::string>& args) {
    const fs::path scratch = temp_.path() / ("helper-" + std::to_string(runs_++));
    fs::create_directories(scratch);
    return WaitProgram(wine_->StartHelper(args, scratch));
  }

  // Opens `path` from another Windows process without delete sharing, as a
  // virus scanner or a backup tool does, until Release(). Returns its index.
  std::size_t Hold(const fs::path& path) { return StartHolder("hold", path); }

  // Reads `path` from another Windows process every 10 ms, as the game
  // library reads its status file, until Release(). Returns its index.
  std::size_t Poll(const fs::path& path) { return StartHolder("poll", path); }

  std::size_t StartHolder(const std::string& how, const fs::path& path) {
    const fs::path scratch = temp_.path() / ("holder-" + std::to_string(runs_++));
    fs::create_directories(scratch);
    helpers_.push_back(wine_->StartHelper({how, WindowsPath(path), WindowsPath(scratch / "held")}, scratch));
    EXPECT_TRUE(WaitFor([&] { return fs::exists(scratch / "held"); })) << ReadFile(scratch / "stderr.txt");
    return helpers_.size() - 1;
  }

  void Release(std::size_t holder) {
    Child& child = helpers_[holder];
    kill(-child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
    child.pid = -1;
  }

  // Ends a game by its Windows process ID.
  void EndGame(std::int64_t pid) {
    const ProgramRun killed = Helper({"kill", std::to_string(pid)});
    ASSERT_EQ(killed.exit_code, 0) << killed.err;
  }

  // Installs and commits release `sequence` from `current`.
  // Releases 1 and 2 of a game whose pack of `pack_size` bytes each release
  // changes in a stretch, published by the release tool (with the patch from
  // the release before when `patch`) into a service of their own, and the
  // update from 1 to 2; `second` is release 2.
  void UpdateAPatchedPack(std::int64_t pack_size, bool patch, releases::Manifest& second) {
    const fs::path workspace = temp_.path() / "tool-service";
    fs::create_directories(workspace);
    service_.emplace(workspace, key_,
                     ReleaseServiceOptions{.game = wine_->Program(kSampleGame),
                                           .address = "localhost",
                                           .pack_size = pack_size,
                                           .patched_pack = true,
                                           .release_tool = true,
                                           .patch = patch});
    service_->Publish(1);
    ASSERT_NO_FATAL_FAILURE(Update(1, 0));
    second = service_->Publish(2);
    ASSERT_NO_FATAL_FAILURE(Update(2, 1));
  }

  void Update(std::uint64_t sequence, std::uint64_t current, const RunOptions& launch = {}) {
    const ProgramRun prepare = Run({"-action", "prepare", "-current", std::to_string(current)});
    ASSERT_EQ(prepare.exit_code, 0) << prepare.err;
    ASSERT_EQ(Status().find(R"({"state":"ready")"), 0u) << Status() << prepare.err;
    const ProgramRun launched = Run({"-action", "launch", "-sequence", std::to_string(sequence)}, launch);
    ASSERT_EQ(launched.exit_code, 0) << launched.err << Status();
  }

  std::string Status() const { return ReadFile(status_); }

  // The status file's record of a launch or a start.
  Result Outcome() const {
    Result outcome;
    EXPECT_TRUE(readJSON(status_, outcome)) << Status();
    return outcome;
  }

  fs::path Root(const fs::path& appdata) const { return appdata / "QuellStorm" / "installations" / "beta"; }
  fs::path Root() const { return Root(appdata_); }

  fs::path VersionDirectory(const releases::Manifest& manifest, const fs::path& root) const {
    return root / kVersionsDirectory / (std::to_string(manifest.Sequence) + "-" + manifest.SHA256.substr(0, 16));
  }
  fs::path VersionDirectory(const releases::Manifest& manifest) const { return VersionDirectory(manifest, Root()); }

  // Every file of `files` (a release as it was packed) is in the version of `manifest`, byte for byte.
  void ExpectVersionHolds(const releases::Manifest& manifest, const fs::path& files) const {
    for (const auto& entry : fs::recursive_directory_iterator(files)) {
      if (!entry.is_regular_file()) continue;
      const fs::path name = fs::relative(entry.path(), files);
      EXPECT_EQ(ReadFile(VersionDirectory(manifest) / name), ReadFile(entry.path())) << name;
    }
  }

  // The "ready" record for `manifest` installed under `root`, with its Windows directory.
  std::string ReadyRecord(const releases::Manifest& manifest, const fs::path& root) const {
    return releases::Encode(Result{.State = "ready",
                                   .Directory = WindowsPath(VersionDirectory(manifest, root)),
                                   .Sequence = manifest.Sequence,
                                   .Build = manifest.Build,
                                   .Entrypoint = "Quellstorm.exe"});
  }

  record Active() const {
    record active;
    EXPECT_TRUE(readJSON(Root() / kActiveFile, active));
    return active;
  }

  std::vector<std::string> Versions() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Root() / kVersionsDirectory)) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

  // The process ID of the first run marker in `directory`, 0 when there is none.
  static std::int64_t MarkedProcess(const fs::path& directory) {
    for (const auto& entry : fs::directory_iterator(directory)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(kRunMarkerPrefix)) return std::stoll(name.substr(std::string(kRunMarkerPrefix).size()));
    }
    return 0;
  }

  static std::string ErrorRecord(const std::string& message) {
    return releases::Encode(Result{.State = "error", .Message = message});
  }

  // A launch of release 2, prepared over committed release 1 and then made
  // to fail by `damage` (given the version directory of release 2), gives
  // `message` and, when `restored`, puts release 1 back and records release 2
  // as failed; otherwise it changes no record.
  void ExpectLaunchFailure(std::string_view mode, const std::function<void(const fs::path&)>& damage,
                           const std::string& message, bool restored) {
    service_->Publish(1);
    Update(1, 0);
    const std::string first = service_->envelope();
    const auto second = service_->Publish(2, mode);
    ASSERT_EQ(Run({"-action", "prepare", "-current", "1"}).exit_code, 0);
    ASSERT_EQ(Status(), ReadyRecord(second, Root()));
    damage(VersionDirectory(second));
    const record before = Active();

    const ProgramRun launch = Run({"-action", "launch", "-sequence", "2"});
    EXPECT_EQ(launch.exit_code, 1);
    EXPECT_EQ(launch.err, message + "\n");
    seenRecord failed;
    if (restored) {
      EXPECT_EQ(Outcome().State, "rolled-back");
      EXPECT_EQ(Outcome().Message, message);
      EXPECT_EQ(Active(), (record{.Signed = {first}}));
      ASSERT_TRUE(readJSON(Root() / kFailedFile, failed));
      EXPECT_EQ(failed.Sequence, 2u);
      EXPECT_EQ(failed.Hash, second.SHA256);
    } else {
      EXPECT_EQ(Status(), ErrorRecord(message));
      EXPECT_EQ(Active(), before);
      EXPECT_FALSE(fs::exists(Root() / kFailedFile));
    }
  }

  static constexpr const char* kUpdater = "updater-testkeys.exe";
  static constexpr const char* kSampleGame = "tools/sample-game.exe";

  TempDir temp_;
  const testing::SigningKey key_ = testing::SigningKey::FromPEMFile(TestReleaseKeyPath().string());
  std::optional<Wine> wine_;
  std::optional<ReleaseService> service_;
  // A player's profile, named as no ASCII-only code would expect.
  const fs::path profile_ = temp_.path() / "Users" / "Zo\u00eb O'Brien \u65e5\u672c";
  const fs::path appdata_ = profile_ / "AppData" / "Roaming";
  const fs::path temp_directory_ = profile_ / "AppData" / "Local" / "Temp";
  const fs::path status_ = profile_ / "Game Status" / "status.json";
  std::vector<Child> helpers_;
  int runs_ = 0;
};

}  // namespace updater::testing

#endif  // UPDATER_TESTS_WINE_WINE_FIXTURE_H_
