/*
 * Gives each updater test its own installation root, a release service to fill it from, and short
 * calls that prepare and launch releases. A test publishes a release on the service, installs it
 * with Run, hands over to it with Launch, and then compares the record files under the root with
 * what it expects. Run and Launch use the same Updater, so what one call leaves on disk is the
 * starting state of the next.
 */
#ifndef UPDATER_TESTS_UPDATER_INSTALLATION_H_
#define UPDATER_TESTS_UPDATER_INSTALLATION_H_

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/store/layout.h"
#include "internal/store/record_file.h"
#include "internal/store/records.h"
#include "internal/updater/updater.h"
#include "tests/support/files.h"
#include "tests/support/release_fixture.h"
#include "tests/support/signing.h"
#include "tests/support/temp_dir.h"

namespace updater::testing {

namespace fs = std::filesystem;

struct Report {
  std::string state;
  std::int64_t done;
  std::int64_t total;
  friend bool operator==(const Report&, const Report&) = default;
};

// An installation root served by a local release service, with an Updater
// that trusts the service's key and CA.
class InstallationTest : public TempDirTest {
 protected:
  void SetUp() override {
    // The service comes first because the gateway and the CA below are read from it. The root is
    // only named here, so a test that needs the directory before a run creates it itself.
    service_ = std::make_unique<ReleaseService>(dir() / "service", key_);
    fs::create_directories(dir() / "service");
    updater_.Root = dir() / "root";
    updater_.Gateway = service_->gateway();
    updater_.Platform = releases::kWindowsPlatform;
    updater_.Keys = key_.Keys();
    updater_.Client = Client{.ca_bundle = service_->ca_bundle()};
  }

  std::expected<Result, Error> Run(std::uint64_t current, const Context& ctx = Context::Background()) {
    // Cleared first, so reports_ holds the progress of the latest run only.
    reports_.clear();
    return updater_.Prepare(ctx, current, [this](std::string_view state, std::int64_t done, std::int64_t total) {
      reports_.push_back({std::string(state), done, total});
    });
  }

  Status Launch(std::uint64_t sequence, std::int64_t parent = 0, const Context& ctx = Context::Background()) {
    return updater_.Launch(ctx, sequence, parent).status;
  }

  // Installs and commits release `sequence` as the running game.
  void InstallAndLaunch(std::uint64_t sequence, std::uint64_t current) {
    service_->Publish(sequence);
    auto prepared = Run(current);
    ASSERT_TRUE(prepared) << prepared.error().message();
    auto launched = Launch(sequence);
    ASSERT_TRUE(launched) << launched.error().message();
  }

  record Active() {
    record active;
    EXPECT_TRUE(readJSON(updater_.Root / kActiveFile, active));
    return active;
  }

  std::vector<std::string> Versions() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(updater_.Root / kVersionsDirectory)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order; sorting lets tests compare the list or index into
    // it.
    std::sort(names.begin(), names.end());
    return names;
  }

  int ManifestRequests() { return service_->server().Requests(ReleaseService::kManifestPath); }

  testing::SigningKey key_;
  std::unique_ptr<ReleaseService> service_;
  Updater updater_;
  std::vector<Report> reports_;
};

}  // namespace updater::testing

#endif  // UPDATER_TESTS_UPDATER_INSTALLATION_H_
