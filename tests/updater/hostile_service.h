#ifndef UPDATER_TESTS_UPDATER_HOSTILE_SERVICE_H_
#define UPDATER_TESTS_UPDATER_HOSTILE_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

  // Prepare as the game on release 1 runs it, in a child process of its own,
  // so that the memory measured is the updater's alone and not the service's.
  Outcome PrepareInChild() {
    const auto prepare = [this] {
      Outcome outcome{.message = "prepared"};
      const auto started = std::chrono::steady_clock::now();
      outcome.peak_growth_kib = PeakGrowthKiB([&] {
        if (auto result = Run(1); !result) outcome.message = result.error().message();
      });
      outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      return outcome;
    };
#if defined(__SANITIZE_ADDRESS__)
    // A fork of this process, whose server threads allocate, can inherit the
    // sanitizer allocator's lock held and hang; memory is not measured under
    // the sanitizer anyway, so prepare runs here.
    return prepare();
#else
    const std::filesystem::path report = dir() / "outcome.txt";
    std::cout.flush();  // or the child could write it out again
    auto child = testing::ChildProcess::Start([&] {
      const Outcome outcome = prepare();
      std::ofstream(report) << outcome.took.count() << " " << outcome.peak_growth_kib << "\n" << outcome.message;
      return 0;
    });
    EXPECT_EQ(child.Wait().code, 0);
    Outcome outcome;
    std::ifstream in(report);
    std::int64_t took = 0;
    in >> took >> outcome.peak_growth_kib;
    in.ignore(1);
    std::getline(in, outcome.message);
    outcome.took = std::chrono::milliseconds(took);
    return outcome;
#endif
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
