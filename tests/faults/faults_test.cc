// Every disk call that a prepare or a launch reaches is failed in turn: the
// Nth create, write, flush, rename, directory sync, mkdir or removal, for
// every N until a run no longer reaches it, once (EIO) and from that call on
// (ENOSPC, a full disk). After each failure the installation must keep its
// promises, nothing outside the root may change, and a clean retry must
// finish the update. Built only with UPDATER_FAULT_INJECTION.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/fault_injection.h"
#include "internal/releases/envelope.h"
#include "tests/support/installation_check.h"
#include "tests/support/release_fixture.h"
#include "tests/updater/installation.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
namespace fault = platform::fault;

constexpr const char* kDidNotLaunch = "this release did not launch successfully; retry or use the installed game";

const char* Name(fault::Kind kind) {
  switch (kind) {
    case fault::Kind::kCreate:
      return "create";
    case fault::Kind::kWrite:
      return "write";
    case fault::Kind::kSync:
      return "flush";
    case fault::Kind::kRename:
      return "rename";
    case fault::Kind::kDirectorySync:
      return "directory sync";
    case fault::Kind::kMakeDirectory:
      return "mkdir";
    case fault::Kind::kRemove:
      return "remove";
  }
  return "?";
}

struct Mode {
  const char* name;
  int error;
  bool sticky;
};
constexpr Mode kModes[] = {{"once", EIO, false}, {"from then on", ENOSPC, true}};

// Where the walk starts: the releases installed before the faulted operation.
struct Baseline {
  const char* name;
  std::uint64_t running;  // the release the caller runs: 0 for none
  std::uint64_t target;   // the release being installed or launched
};
constexpr Baseline kBaselines[] = {{"first installation", 0, 1}, {"update", 1, 2}};

class DiskFaults : public testing::InstallationTest {
 protected:
  // A game of a few hundred KiB: its first download counts its part a few
  // times, an update fetches only the changed entries, and a walk of every
  // disk call stays a few hundred prepares long.
  void SetUp() override {
    InstallationTest::SetUp();
    const fs::path game = dir() / "game";
    testing::WriteSampleGameLauncher(game, 256 << 10);
    service_ = std::make_unique<testing::ReleaseService>(dir() / "service", key_,
                                                         testing::ReleaseServiceOptions{.game = game});
    updater_.Gateway = service_->gateway();
    updater_.Client = Client{.ca_bundle = service_->ca_bundle()};
  }

  // Release `running` installed and committed, `target` published; with
  // `prepared`, `target` is installed and pending too. The root is saved as
  // the start of every round.
  void SetUpBaseline(const Baseline& baseline, bool prepared) {
    saved_ = dir() / "baseline";
    fs::remove_all(updater_.Root);
    fs::remove_all(saved_);
    if (baseline.running > 0) InstallAndLaunch(baseline.running, 0);
    running_envelope_ = baseline.running > 0 ? service_->envelope() : "";
    service_->Publish(baseline.target);
    if (prepared) {
      ASSERT_TRUE(Run(baseline.running));
    }
    fs::create_directories(updater_.Root);
    fs::copy(updater_.Root, saved_, fs::copy_options::recursive);
    outside_ = testing::TakeFingerprint(dir(), {updater_.Root, saved_});
  }

  void RestoreBaseline() {
    fs::remove_all(updater_.Root);
    fs::copy(saved_, updater_.Root, fs::copy_options::recursive);
  }

  // Every promise of the installation, and nothing changed outside it.
  void ExpectPromisesKept(const std::string& where) {
    const testing::InstallationPromises promises{
        .root = updater_.Root,
        .keys = updater_.Keys,
        .platform = updater_.Platform,
        .release_files = [this](std::uint64_t sequence) { return service_->ReleaseFiles(sequence); }};
    for (const std::string& broken : testing::BrokenPromises(promises)) ADD_FAILURE() << where << ": " << broken;
    const std::string changes =
        testing::FingerprintChanges(outside_, testing::TakeFingerprint(dir(), {updater_.Root, saved_}));
    EXPECT_EQ(changes, "") << where << ": changed outside the installation root";
  }

  // The release active.json names, 0 when there is none.
  std::uint64_t ActiveSequence() {
    record active;
    if (!readJSON(updater_.Root / kActiveFile, active)) return 0;
    auto manifest = releases::Verify(active.Signed.data, updater_.Keys);
    return manifest ? manifest->Sequence : 0;
  }

  // What the caller does next: prepare (once more with -retry when the
  // release is remembered as failed), then launch what it offers. The update
  // must end committed, with the running release as the previous one.
  void ExpectRetryFinishes(const std::string& where, const Baseline& baseline, std::uint64_t current) {
    auto prepared = Run(current);
    if (!prepared && prepared.error().message() == kDidNotLaunch) {
      ++outcomes_["the retry needed -retry"];
      fs::remove(updater_.Root / kFailedFile);
      prepared = Run(current);
    }
    ASSERT_TRUE(prepared) << where << ": the retry failed: " << prepared.error().message();
    if (prepared->State == "current") {
      EXPECT_EQ(current, baseline.target) << where;
    } else {
      EXPECT_EQ(prepared->Sequence, baseline.target) << where;
      auto launched = Launch(baseline.target);
      ASSERT_TRUE(launched) << where << ": the launch after the retry failed: " << launched.error().message();
    }
    EXPECT_EQ(Active(), (record{.Signed = {service_->envelope()}, .Previous = {running_envelope_}})) << where;
    ExpectPromisesKept(where + ", after the retry");
    for (const std::string& name : Versions()) {
      EXPECT_FALSE(name.starts_with(kStagingPrefix)) << where << ": the retry left " << name;
    }
  }

  // Fails each call that `operation` reaches in turn, for every kind and
  // mode, calling `check` after each failed round. Returns the faults
  // injected, by kind.
  std::map<std::string, int> Walk(const std::function<void()>& operation, const std::string& what,
                                  const std::function<void(const std::string&)>& check) {
    std::map<std::string, int> injected;
    for (const Mode& mode : kModes) {
      for (const fault::Kind kind : fault::kKinds) {
        for (int n = 1;; ++n) {
          RestoreBaseline();
          fault::Arm({.kind = kind, .nth = n, .error = mode.error, .sticky = mode.sticky});
          operation();
          fault::Disarm();
          if (!fault::Struck()) break;
          ++injected[Name(kind)];
          check(what + ", " + Name(kind) + " #" + std::to_string(n) + " failing " + mode.name + " (" +
                std::strerror(mode.error) + ")");
          if (HasFailure()) return injected;
        }
      }
    }
    return injected;
  }

  // The faults injected by kind, and what they led to.
  void Print(const std::string& what, const std::map<std::string, int>& injected) {
    int total = 0;
    std::string by_kind;
    for (const auto& [kind, count] : injected) {
      total += count;
      by_kind += " " + kind + " " + std::to_string(count);
    }
    std::cout << what << ": " << total << " faults injected:" << by_kind << "\n";
    for (const auto& [outcome, count] : outcomes_) std::cout << "  " << count << "\t" << outcome << "\n";
    outcomes_.clear();
  }

  // How the faulted run ended, as active.json shows it.
  void Note(const Baseline& baseline, bool succeeded) {
    const auto active = ActiveSequence();
    std::string outcome = succeeded ? "succeeded all the same" : "failed";
    if (active == baseline.target) {
      outcome += Active().Pending ? (Active().Attempted ? ", attempt marked" : ", new release pending") : ", committed";
    } else {
      outcome += active == 0 ? ", no active release" : ", running release active";
    }
    ++outcomes_[outcome];
  }

  fs::path saved_;
  std::string running_envelope_;
  testing::Fingerprint outside_;
  std::map<std::string, int> outcomes_;
};

TEST_F(DiskFaults, AFailedDiskCallAnywhereInPrepareLosesNothingAndARetryInstalls) {
  for (const Baseline& baseline : kBaselines) {
    SetUpBaseline(baseline, false);
    std::expected<Result, Error> result;
    const auto injected = Walk([&] { result = Run(baseline.running); }, std::string("prepare, ") + baseline.name,
                               [&](const std::string& where) {
                                 const std::uint64_t active = ActiveSequence();
                                 Note(baseline, result.has_value());
                                 if (result) {
                                   EXPECT_EQ(active, baseline.target) << where << ": ready, but not installed";
                                 } else {
                                   EXPECT_NE(result.error().message(), "") << where;
                                   // The running release stays usable, or the new one is installed whole.
                                   EXPECT_TRUE(active == baseline.running || active == baseline.target)
                                       << where << ": active release " << active;
                                 }
                                 ExpectPromisesKept(where);
                                 ExpectRetryFinishes(where, baseline, baseline.running);
                               });
    Print(std::string("prepare, ") + baseline.name, injected);
  }
}

TEST_F(DiskFaults, AFailedDiskCallAnywhereInLaunchLosesNothingAndARetryCommits) {
  for (const Baseline& baseline : kBaselines) {
    SetUpBaseline(baseline, true);
    Status result;
    const auto injected = Walk([&] { result = Launch(baseline.target); }, std::string("launch, ") + baseline.name,
                               [&](const std::string& where) {
                                 const std::uint64_t active = ActiveSequence();
                                 Note(baseline, result.has_value());
                                 if (result) {
                                   EXPECT_EQ(Active().Pending, false) << where << ": launched, but not committed";
                                   EXPECT_EQ(active, baseline.target) << where;
                                 } else {
                                   EXPECT_TRUE(active == baseline.running || active == baseline.target)
                                       << where << ": active release " << active;
                                 }
                                 ExpectPromisesKept(where);
                                 // The game that runs afterwards is the new one only when the launch succeeded.
                                 ExpectRetryFinishes(where, baseline, result ? baseline.target : baseline.running);
                               });
    Print(std::string("launch, ") + baseline.name, injected);
  }
}

}  // namespace
}  // namespace updater
