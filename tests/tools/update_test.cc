// The whole chain as players meet it: a studio packs and publishes with
// updater-release, a static server serves the tree (the tool's own serve,
// and nginx with the documented configuration), and the real updater
// program prepares and launches the release from it.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/cmd/program.h"
#include "tests/tools/nginx.h"
#include "tests/tools/release_fixture.h"
#include "tools/release/certificate.h"
#include "tools/release/serve.h"
#include "tools/release/tree.h"
#include "tools/release/verify.h"

namespace updater::tool {
namespace {

const fs::path kUpdater = fs::path(UPDATER_BINARY_DIR) / "updater-testkeys";
const fs::path kSampleGame = fs::path(UPDATER_BINARY_DIR) / "tools/sample-game";
const fs::path kTestKey = fs::path(UPDATER_SOURCE_DIR) / "tests/testdata/release-test-key.pem";

enum class Host { kServe, kNginx };

class UpdateTest : public ReleaseTest {
 protected:
  void SetUp() override {
    ReleaseTest::SetUp();
    if (!fs::exists(kUpdater) || !fs::exists(kSampleGame) || !fs::exists(kTestKey)) {
      GTEST_SKIP() << "needs the test deployment of the updater and the sample game";
    }
    auto key = SigningKey::Load(kTestKey, "beta");
    ASSERT_TRUE(key) << key.error().message();
    key_ = std::move(*key);
    fs::permissions(dir(), fs::perms(0755));  // for nginx's unprivileged workers
    fs::create_directory(dir() / "tls");
    auto certificates = MakeDevelopmentCertificates(dir() / "tls");
    ASSERT_TRUE(certificates) << certificates.error().message();
    certificates_ = *certificates;
    fs::create_directories(tree());
  }

  // Starts the host of the tree and returns the gateway.
  std::string StartHost(Host host) {
    if (host == Host::kServe) {
      auto server =
          ReleaseServer::Start({.tree = tree(), .certificate = certificates_.certificate, .key = certificates_.key});
      EXPECT_TRUE(server) << server.error().message();
      server_ = std::move(*server);
      return server_->url();
    }
    nginx_.emplace(tree(), certificates_, dir() / "nginx");
    EXPECT_TRUE(nginx_->WaitUntilServing()) << nginx_->log();
    return nginx_->url();
  }

  // Packs a release of the sample game and publishes it as `sequence` at `gateway`.
  Published PublishRelease(std::uint64_t sequence, const std::string& gateway) {
    const fs::path game = dir() / ("game-" + std::to_string(sequence));
    fs::create_directories(game);
    fs::copy_file(kSampleGame, game / "Quellstorm.exe");
    WriteText(game / "Quellstorm.pck", "pack " + std::to_string(sequence));
    WriteText(game / "QuellstormUpdater.exe", "updater", fs::perms(0755));
    const fs::path archive = game.string() + ".zip";
    EXPECT_TRUE(Pack(game, archive));
    auto published = Publish({.archive = archive,
                              .tree = tree(),
                              .base_url = gateway,
                              .platform = "windows-amd64",
                              .build = "b" + std::to_string(sequence),
                              .sequence = sequence},
                             key_);
    EXPECT_TRUE(published) << published.error().message();
    return published ? *published : Published{};
  }

  // Runs the updater with `flags` against `gateway`; returns its exit code.
  ::updater::testing::ProgramRun Updater(const std::string& gateway, const std::vector<std::string>& flags) {
    std::vector<std::string> argv = {kUpdater.string(), "-gateway", gateway, "-status", status().string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (dir() / "config").string(),
                                          "SSL_CERT_FILE=" + certificates_.ca.string(), "PATH=/usr/bin:/bin"};
    const fs::path scratch = dir() / ("run-" + std::to_string(runs_++));
    fs::create_directories(scratch);
    return ::updater::testing::WaitProgram(
        ::updater::testing::StartProgram(kUpdater.string(), argv, env, dir(), scratch));
  }

  fs::path status() const { return dir() / "status.json"; }
  std::string Status() const { return ReadFile(status()); }

  void PrepareAndLaunchFrom(Host host);

  DevelopmentCertificates certificates_;
  std::unique_ptr<ReleaseServer> server_;
  std::optional<Nginx> nginx_;
  int runs_ = 0;
};

void UpdateTest::PrepareAndLaunchFrom(Host host) {
  const std::string gateway = StartHost(host);
  for (std::uint64_t sequence = 1; sequence <= 2; ++sequence) {
    SCOPED_TRACE("release " + std::to_string(sequence));
    const Published published = PublishRelease(sequence, gateway);
    ASSERT_TRUE(VerifyTree(tree(), std::nullopt, key_.Keys(), gateway));

    const auto prepare = Updater(gateway, {"-action", "prepare", "-current", std::to_string(sequence - 1)});
    ASSERT_EQ(prepare.exit_code, 0) << prepare.err;
    EXPECT_EQ(Status().find("{\"state\":\"ready\""), 0u) << Status();
    EXPECT_NE(Status().find("\"sequence\":" + std::to_string(sequence) + ","), std::string::npos) << Status();
    EXPECT_NE(Status().find(published.manifest.SHA256.substr(0, 16)), std::string::npos) << Status();

    const auto launch = Updater(gateway, {"-action", "launch", "-sequence", std::to_string(sequence)});
    ASSERT_EQ(launch.exit_code, 0) << launch.err;
    EXPECT_EQ(launch.err, "");
  }

  // A damaged archive: the updater and verify give the same message. It is
  // served whole (no entry index): ranges of it would only meet the damage
  // if it lay in an entry that changed.
  const Published third = PublishRelease(3, gateway);
  ASSERT_TRUE(third.index);
  fs::remove(*third.index);
  std::string bytes = ReadFile(third.archive);
  bytes[bytes.size() / 2] ^= 0x01;
  WriteText(third.archive, bytes);
  const std::string mismatch = "release hash or length mismatch; current game was kept";
  auto verified = VerifyRelease(tree(), "windows-amd64", key_.Keys(), gateway);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message(), mismatch);
  const auto prepare = Updater(gateway, {"-action", "prepare", "-current", "2"});
  EXPECT_EQ(prepare.exit_code, 0) << prepare.err;
  EXPECT_NE(Status().find("\"message\":\"" + mismatch + "\""), std::string::npos) << Status();
}

TEST_F(UpdateTest, the_updater_prepares_and_launches_releases_served_by_the_tools_server) {
  PrepareAndLaunchFrom(Host::kServe);
}

TEST_F(UpdateTest, the_updater_prepares_and_launches_releases_served_by_nginx) {
  ASSERT_TRUE(fs::exists(kNginx)) << "nginx is missing: scripts/setup.sh installs it";
  PrepareAndLaunchFrom(Host::kNginx);
}

}  // namespace
}  // namespace updater::tool
