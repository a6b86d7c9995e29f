// Durability by order. A real prepare or launch runs with the platform
// layer's journal on; its steps are then replayed on a model of the disk
// (disk_model.h) and checked one by one:
// - a file is flushed before it is renamed over another (a record);
// - a directory that received a rename is flushed after it;
// - active.json is replaced only once every version directory it names, the
//   unpacked payload included, would survive a power cut (run markers aside);
// - nothing below a version directory is removed while the record that would
//   survive a power cut still names it;
// - the record of a kept download part is replaced, while the archive
//   arrives, only with a count of bytes that would survive a power cut;
// and a power cut is made at every step: whatever was not flushed is dropped,
// and the installation left behind must hold the release that ran before or
// the new one, whole. Built only with UPDATER_FAULT_INJECTION.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/fault_injection.h"
#include "internal/releases/decode.h"
#include "internal/releases/envelope.h"
#include "tests/faults/disk_model.h"
#include "tests/support/files.h"
#include "tests/support/installation_check.h"
#include "tests/updater/installation.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
namespace fault = platform::fault;
using fault::JournalEntry;
using fault::Step;
using testing::DiskModel;

// The releases installed and launched in turn before the run (the last one
// runs), and the release the run installs or launches. The second update
// makes the launch remove the oldest version.
struct History {
  const char* name;
  std::vector<std::uint64_t> installed;
  std::uint64_t target;
};
const History kHistories[] = {
    {"first installation", {}, 1},
    {"update", {1}, 2},
    {"second update", {1, 2}, 3},
};

std::string Describe(const JournalEntry& entry) {
  static constexpr const char* kNames[] = {
      "create", "create or truncate", "open or create", "write", "truncate", "flush", "flush volume", "mkdir", "remove",
      "rename", "flush directory"};
  std::string text = kNames[static_cast<int>(entry.step)];
  text += " " + entry.path.string();
  if (!entry.other.empty()) text += " -> " + entry.other.string();
  return text;
}

class PowerCut : public testing::InstallationTest {
 protected:
  // Archives of about a megabyte, whose download counts its part many times
  // on the way, around a small game.
  void SetUp() override {
    InstallationTest::SetUp();
    const fs::path game = dir() / "game";
    testing::WriteSampleGameLauncher(game, 0);
    service_ = std::make_unique<testing::ReleaseService>(
        dir() / "service", key_, testing::ReleaseServiceOptions{.game = game, .pack_size = std::int64_t{1} << 20});
    updater_.Gateway = service_->gateway();
    updater_.Client = Client{.ca_bundle = service_->ca_bundle()};
  }

  // Installs the history and publishes the target; `prepared` installs the
  // target too, pending its launch.
  void SetUpHistory(const History& history, bool prepared) {
    fs::remove_all(updater_.Root);
    current_ = 0;
    for (const std::uint64_t sequence : history.installed) {
      InstallAndLaunch(sequence, current_);
      current_ = sequence;
    }
    service_->Publish(history.target);
    if (prepared) {
      auto result = Run(current_);
      ASSERT_TRUE(result) << result.error().message();
    }
    fs::create_directories(updater_.Root);
  }

  // The version directories (names under versions) that a record text names.
  std::set<std::string> Named(const std::optional<std::string>& text) {
    std::set<std::string> names;
    record active;
    if (!text || !releases::Decode(*text, active)) return names;
    for (const std::string* bytes : {&active.Signed.data, &active.Previous.data}) {
      if (auto manifest = releases::Verify(*bytes, updater_.Keys)) {
        names.insert(updater_.Store().directory(*manifest).filename().string());
      }
    }
    return names;
  }

  // The sequence a record text makes active, 0 for none.
  std::uint64_t ActiveIn(const fs::path& root) {
    record active;
    if (!readJSON(root / kActiveFile, active)) return 0;
    auto manifest = releases::Verify(active.Signed.data, updater_.Keys);
    return manifest ? manifest->Sequence : 0;
  }

  // The order checks for step `index`, before the model takes it.
  void CheckOrder(const std::vector<JournalEntry>& journal, std::size_t index, const DiskModel& model,
                  const std::string& what) {
    const JournalEntry& entry = journal[index];
    const std::string where = what + ", step " + std::to_string(index) + " (" + Describe(entry) + ")";
    const fs::path versions = updater_.Root / kVersionsDirectory;
    if (entry.step == Step::kRename) {
      EXPECT_TRUE(model.Flushed(entry.path)) << where << ": renamed before its bytes were flushed";
      bool flushed_after = false;
      for (std::size_t later = index + 1; later < journal.size() && !flushed_after; ++later) {
        flushed_after = journal[later].step == Step::kSyncVolume || (journal[later].step == Step::kSyncDirectory &&
                                                                     journal[later].path == entry.other.parent_path());
      }
      EXPECT_TRUE(flushed_after) << where << ": the directory that received the rename is never flushed";
      if (entry.other == PartRecordPath()) {
        ++part_counts_;
        PartRecord kept;
        ASSERT_TRUE(model.Content(entry.path) && releases::Decode(*model.Content(entry.path), kept)) << where;
        // A new part's name becomes durable with the record's, by the flush of
        // the directory both are in; its bytes must be on disk already.
        const auto bytes = model.SurvivingContent(PartPath(kept.SHA256));
        EXPECT_TRUE(!bytes || static_cast<std::int64_t>(bytes->size()) >= kept.Length)
            << where << ": counts " << kept.Length << " bytes of the part, more than a power cut would keep";
      }
      if (entry.other == updater_.Root / kActiveFile) {
        for (const std::string& name : Named(model.Content(entry.path))) {
          EXPECT_TRUE(model.Survives(versions / name, kRunMarkerPrefix))
              << where << ": replaces active.json while " << name << " would not survive a power cut";
        }
      }
    }
    if (entry.step == Step::kRemove) {
      const fs::path below = entry.path.lexically_relative(versions);
      if (!below.empty() && *below.begin() != "..") {
        const std::string version = below.begin()->string();
        EXPECT_FALSE(Named(model.SurvivingContent(updater_.Root / kActiveFile)).contains(version))
            << where << ": removes from " << version << " while the record that survives a power cut names it";
      }
    }
  }

  // A power cut now: what survives must hold the release before or the new one, whole.
  void CheckCut(const DiskModel& model, const std::string& where, std::uint64_t before, std::uint64_t after) {
    const fs::path cut = dir() / "cut";
    fs::remove_all(cut);
    model.WriteSurvivors(cut);
    const testing::InstallationPromises promises{
        .root = cut,
        .keys = updater_.Keys,
        .platform = updater_.Platform,
        .release_files = [this](std::uint64_t sequence) { return service_->ReleaseFiles(sequence); }};
    for (const std::string& broken : testing::BrokenPromises(promises)) ADD_FAILURE() << where << ": " << broken;
    const std::uint64_t active = ActiveIn(cut);
    EXPECT_TRUE(active == before || active == after) << where << ": release " << active << " is active";
    // A kept part holds at least what its record counts, and that is the beginning of the archive.
    PartRecord kept;
    if (readJSON(cut / kDownloadsDirectory / kPartRecordFile, kept) && kept.Length > 0) {
      const std::string bytes = testing::ReadFile(cut / kDownloadsDirectory / (kept.SHA256 + kPartSuffix));
      const std::string archive = testing::ReadFile(service_->Archive(after));
      EXPECT_TRUE(static_cast<std::int64_t>(bytes.size()) >= kept.Length &&
                  archive.starts_with(std::string_view(bytes).substr(0, static_cast<std::size_t>(kept.Length))))
          << where << ": the part's record counts " << kept.Length << " bytes the part does not hold";
    }
  }

  fs::path PartRecordPath() const { return updater_.Root / kDownloadsDirectory / kPartRecordFile; }
  fs::path PartPath(const std::string& sha256) const {
    return updater_.Root / kDownloadsDirectory / (sha256 + kPartSuffix);
  }

  // Replays the journal of `operation`, checking the order at each step and
  // a cut after each step that changed what a cut keeps.
  void Replay(const std::function<bool()>& operation, const std::string& what, std::uint64_t before,
              std::uint64_t after) {
    DiskModel model(updater_.Root);
    fault::StartJournal();
    const bool succeeded = operation();
    const std::vector<JournalEntry> journal = fault::StopJournal();
    ASSERT_TRUE(succeeded) << what;
    CheckCut(model, what + ", cut before the first step", before, after);
    int cuts = 1;
    for (std::size_t index = 0; index < journal.size(); ++index) {
      CheckOrder(journal, index, model, what);
      const std::uint64_t flushes = model.flushes();
      if (auto problem = model.Apply(journal[index])) {
        FAIL() << what << ", step " << index << ": " << *problem;
      }
      if (model.flushes() != flushes) {
        CheckCut(model, what + ", cut after step " + std::to_string(index) + " (" + Describe(journal[index]) + ")",
                 before, after);
        ++cuts;
      }
      if (HasFailure()) return;
    }
    std::cout << what << ": " << journal.size() << " steps, " << cuts << " power cuts, " << part_counts_
              << " counts of the part while the archive arrived\n";
  }

  std::uint64_t current_ = 0;
  int part_counts_ = 0;  // replacements of the part's record seen in the journal
};

TEST_F(PowerCut, APrepareFlushesBeforeItReliesAndACutAnywhereLeavesTheOldOrTheNewRelease) {
  for (const History& history : kHistories) {
    SetUpHistory(history, false);
    Replay(
        [&] {
          auto result = Run(current_);
          if (!result) ADD_FAILURE() << result.error().message();
          return result && result->State == "ready";
        },
        std::string("prepare, ") + history.name, current_, history.target);
    if (HasFailure()) return;
    EXPECT_GE(std::exchange(part_counts_, 0), 2) << history.name << ": the count moves while the archive arrives";
  }
}

TEST_F(PowerCut, ALaunchFlushesBeforeItReliesAndACutAnywhereLeavesTheOldOrTheNewRelease) {
  for (const History& history : kHistories) {
    SetUpHistory(history, true);
    Replay(
        [&] {
          auto result = Launch(history.target);
          if (!result) ADD_FAILURE() << result.error().message();
          return result.has_value();
        },
        std::string("launch, ") + history.name, history.target, history.target);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace updater
