#ifndef UPDATER_TESTS_UPDATER_HOSTILE_SERVICE_H_
#define UPDATER_TESTS_UPDATER_HOSTILE_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/releases/keys.h"
#include "tests/support/child_process.h"
#include "tests/support/installation_check.h"
#include "tests/updater/installation.h"

namespace updater::testing {

// A figure from /proc/self/status, in KiB.
inline std::int64_t ProcessStatusKiB(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1));
  }
  return -1;
}

// How far this process's peak resident memory rose above its resident
// memory at the start while `body` ran, in KiB. Resets the peak first
// (clear_refs 5), so earlier peaks do not hide a rise.
inline std::int64_t PeakGrowthKiB(const std::function<void()>& body) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::int64_t before = ProcessStatusKiB("VmRSS");
  body();
  return ProcessStatusKiB("VmHWM") - before;
}

// The child of PrepareInChild: "hostile-prepare ROOT GATEWAY PLATFORM KEYS
// CA_BUNDLE REPORT" prepares as the game on release 1 would and writes to
// REPORT the milliseconds it took, its peak memory growth and the outcome.
inline const bool kHostilePrepareRole =
    testing::RegisterChildRole("hostile-prepare", [](const std::vector<std::string>& args) {
      auto keys = releases::ParseKeys(args.at(3));
      if (!keys) return 1;
      const Updater updater{.Root = args.at(0),
                            .Gateway = args.at(1),
                            .Platform = args.at(2),
                            .Keys = *keys,
                            .Client = Client{.ca_bundle = args.at(4)}};
      std::string message = "prepared";
      const auto started = std::chrono::steady_clock::now();
      const std::int64_t peak_growth_kib = PeakGrowthKiB([&] {
        auto result = updater.Prepare(Context::Background(), 1, [](std::string_view, std::int64_t, std::int64_t) {});
        if (!result) message = result.error().message();
      });
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      std::ofstream(args.at(5)) << took.count() << " " << peak_growth_kib << "\n" << message;
      return 0;
    });

// A release service that misbehaves while an installation that runs
// release 1 asks it for something newer.
class HostileService : public InstallationTest {
 protected:
  void SetUp() override {
    InstallationTest::SetUp();
    InstallAndLaunch(1, 0);
    active_ = ReadFile(updater_.Root / kActiveFile);
    versions_ = Versions();
  }

  // The path a release's archive is served at.
  std::string ArchivePath(const releases::Manifest& manifest) const {
    return manifest.URL.substr(service_->gateway().size());
  }

  struct Outcome {
    std::string message;  // "prepared" when it succeeded
    std::chrono::milliseconds took{};
    std::int64_t peak_growth_kib = 0;  // how far the updater's peak memory rose
  };

  // Prepare as the game on release 1 runs it, in a child process of its own
  // (the role below), so that the memory measured is the updater's alone and
  // not the service's.
  Outcome PrepareInChild() {
    const std::filesystem::path report = dir() / "outcome.txt";
    auto child = testing::ChildProcess::Run(
        "hostile-prepare", {updater_.Root.string(), updater_.Gateway, updater_.Platform, key_.KeySetJSON(),
                            updater_.Client->ca_bundle.string(), report.string()});
    EXPECT_EQ(child.Wait().code, 0);
    Outcome outcome;
    std::ifstream in(report);
    std::int64_t took = 0;
    in >> took >> outcome.peak_growth_kib;
    in.ignore(1);
    std::getline(in, outcome.message);
    outcome.took = std::chrono::milliseconds(took);
    return outcome;
  }

  // Prepare fails with `message` within `limit` and leaves the installation as it was.
  Outcome ExpectRefused(const std::string& what, const std::string& message, std::chrono::milliseconds limit) {
    const Outcome outcome = PrepareInChild();
    EXPECT_EQ(outcome.message, message) << what;
    EXPECT_LE(outcome.took, limit) << what;
    EXPECT_EQ(ReadFile(updater_.Root / kActiveFile), active_) << what;
    EXPECT_EQ(Versions(), versions_) << what;
    const InstallationPromises promises{
        .root = updater_.Root,
        .keys = updater_.Keys,
        .platform = updater_.Platform,
        .release_files = [this](std::uint64_t sequence) { return service_->ReleaseFiles(sequence); }};
    for (const std::string& broken : BrokenPromises(promises)) ADD_FAILURE() << what << ": " << broken;
    return outcome;
  }

  std::string active_;
  std::vector<std::string> versions_;
};

}  // namespace updater::testing

#endif  // UPDATER_TESTS_UPDATER_HOSTILE_SERVICE_H_
