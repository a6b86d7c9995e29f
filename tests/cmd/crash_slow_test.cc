// The real program killed with SIGKILL at random moments of prepare and
// launch, hundreds of times, in the order a game would run it. After every
// kill the installation must keep its promises (tests/support/
// installation_check.h), the status file must hold a whole record, nothing
// outside the root and the status directory may change, and what the caller
// runs next must repair the installation and finish the update.
//
// A prepare counts the part it downloads while the archive arrives, so a
// kill in the middle of a download leaves a part that the next run goes on
// from with one request for the rest. Some prepare runs are interrupted
// (SIGINT) instead: they stop on their own and keep all they downloaded.
// Later runs get killed in the middle of a resumed download too. Every part
// must hold nothing but the beginning of its archive.
//
// Releases are made by the release tool, their pack changed in one stretch
// from one to the next. Every other release comes with its entry index and
// chunk list, so that a prepare with an installed release fetches only the
// chunks of the pack around the change by range requests, and gets killed in
// the middle of that too; every other one of those also comes with the patch
// from the release before, which such a prepare fetches instead, and gets
// killed in the middle of.
//
// The moments are random but the choices are seeded: UPDATER_CRASH_SEED
// repeats a run's choices, UPDATER_CRASH_KILLS sets how many kills to make.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/releases/decode.h"
#include "internal/releases/envelope.h"
#include "internal/store/layout.h"
#include "internal/store/lock.h"
#include "internal/store/record_file.h"
#include "internal/store/records.h"
#include "tests/cmd/program.h"
#include "tests/support/installation_check.h"
#include "tests/support/release_fixture.h"
#include "tests/support/signing.h"
#include "tests/support/wait.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kDidNotLaunch = "this release did not launch successfully; retry or use the installed game";
constexpr int kDefaultKills = 240;
// The share of runs that get killed; the others run to their end and move the update on.
constexpr double kKillShare = 0.8;
// The share of the prepare runs meant to be killed that are interrupted instead.
constexpr double kInterruptShare = 0.4;
constexpr const char* kCanceled = "context canceled";
constexpr const char* kServiceUnavailable = "update service unavailable; try again";
// The archive arrives in pieces, so that kills land inside the download as
// well as before and after it.
constexpr std::size_t kArchivePiece = 32 << 10;
constexpr milliseconds kArchivePause{4};
// The game takes up to this long to reach its menu, so that kills land while
// the launch waits for it.
constexpr int kMaxGameDelayMillis = 300;

std::uint64_t EnvironmentNumber(const char* name, std::uint64_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

class KillHarness : public ::testing::Test {
 protected:
  enum class Action { kPrepare, kLaunch };

  void SetUp() override {
    // The user's configuration directory exists; the updater makes the root in it.
    for (const fs::path& dir :
         {temp_.path() / "service", status_.parent_path(), home_, tmp_, output_, root_.parent_path()}) {
      fs::create_directories(dir);
    }
  }

  // Publishes release `sequence`, its archive sent in slow pieces.
  void Publish(std::uint64_t sequence) {
    const auto manifest = service_.Publish(sequence);
    const fs::path files = service_.ReleaseFiles(sequence);
    testing::Reply reply =
        testing::Reply::Ok(testing::ReadFile(files.parent_path() / (files.filename().string() + ".zip")));
    reply.piece = kArchivePiece;
    reply.pause = kArchivePause;
    reply.ranges = true;
    archives_[manifest.SHA256] = reply.body;
    const std::string route = manifest.URL.substr(service_.gateway().size());
    service_.server().Route(route, reply);
    archive_route_ = route;
    archive_sha256_ = manifest.SHA256;
    if (!Indexed(sequence)) service_.server().Route(route + ".index", testing::Reply::Status(404));
    const fs::path patch = temp_.path() / "service" / "tree" / (route.substr(1) + ".patch");
    if (Patched(sequence) && fs::exists(patch)) {
      testing::Reply slow = testing::Reply::Ok(testing::ReadFile(patch));
      slow.piece = kArchivePiece;
      slow.pause = kArchivePause;
      slow.ranges = true;
      service_.server().Route(route + ".patch", slow);
    } else {
      service_.server().Route(route + ".patch", testing::Reply::Status(404));
    }
    envelopes_[sequence] = service_.envelope();
  }

  static bool Indexed(std::uint64_t sequence) { return sequence % 2 == 0; }
  static bool Patched(std::uint64_t sequence) { return sequence % 4 == 2; }

  // How many bytes of the newest archive the kept part's record counts: 0 for none.
  std::int64_t Counted() const {
    PartRecord kept;
    return readJSON(root_ / kDownloadsDirectory / kPartRecordFile, kept) && kept.SHA256 == archive_sha256_ ? kept.Length
                                                                                                           : 0;
  }

  // How many bytes of ranges of the newest archive the kept ranges' record counts: 0 for none.
  std::int64_t CountedRanges() const {
    PartRecord kept;
    const fs::path downloads = root_ / kDownloadsDirectory;
    return readJSON(downloads / kRangesRecordFile, kept) && fs::exists(downloads / (archive_sha256_ + kRangesSuffix))
               ? kept.Length
               : 0;
  }

  testing::Child Start(const std::vector<std::string>& flags, int game_delay_millis) {
    std::vector<std::string> argv = {program_, "-gateway", service_.gateway(), "-status", status_.string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    const std::vector<std::string> env = {
        "XDG_CONFIG_HOME=" + (temp_.path() / "config").string(),
        "HOME=" + home_.string(),
        "TMPDIR=" + tmp_.string(),
        "SSL_CERT_FILE=" + service_.ca_bundle().string(),
        "PATH=/usr/bin:/bin",
        "SAMPLE_GAME_DELAY_MS=" + std::to_string(game_delay_millis),
    };
    return testing::StartProgram(program_, argv, env, temp_.path(), output_);
  }

  // Everything the test does not itself change: all but the root, the status
  // directory, the output of the runs and the release service's workspace.
  testing::Fingerprint Outside() const {
    return testing::TakeFingerprint(temp_.path(), {root_, status_.parent_path(), output_, temp_.path() / "service"});
  }

  void ExpectPromisesKept(const std::string& where) {
    const testing::InstallationPromises promises{
        .root = root_,
        .keys = key_.Keys(),
        .platform = "windows-amd64",
        .release_files = [this](std::uint64_t sequence) { return service_.ReleaseFiles(sequence); }};
    for (const std::string& broken : testing::BrokenPromises(promises)) ADD_FAILURE() << where << ": " << broken;
    // A part holds the beginning of its archive and nothing else, whether
    // counted or not; ranges come from a published archive.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root_ / kDownloadsDirectory, error)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(kRangesSuffix)) {
        EXPECT_TRUE(archives_.contains(name.substr(0, name.size() - std::string_view(kRangesSuffix).size())))
            << where << ": ranges of no published archive: " << name;
      }
      if (!name.ends_with(kPartSuffix)) continue;
      const auto archive = archives_.find(name.substr(0, name.size() - std::string_view(kPartSuffix).size()));
      if (archive == archives_.end()) {
        ADD_FAILURE() << where << ": a part of no published archive: " << name;
        continue;
      }
      const std::string bytes = testing::ReadFile(entry.path());
      EXPECT_LE(bytes.size(), archive->second.size()) << where << ": the part grew past its archive's size";
      EXPECT_TRUE(archive->second.starts_with(bytes)) << where << ": the part is not the archive's beginning";
    }
    const std::string status = testing::StatusFileProblem(status_);
    EXPECT_EQ(status, "") << where << ": the status file is not a whole record";
    EXPECT_EQ(testing::FingerprintChanges(outside_, Outside()), "") << where << ": changed outside the root";
  }

  std::optional<record> ActiveRecord() const {
    record active;
    if (!readJSON(root_ / kActiveFile, active)) return std::nullopt;
    return active;
  }

  // Which release active.json names, 0 for none.
  std::uint64_t ActiveSequence() const {
    const auto active = ActiveRecord();
    if (!active) return 0;
    auto manifest = releases::Verify(active->Signed.data, key_.Keys());
    return manifest ? manifest->Sequence : 0;
  }

  // How far a killed run had come, as the files show it; `resumed` when it
  // began with a kept part.
  std::string Moment(Action action, bool resumed) const {
    const auto active = ActiveRecord();
    if (action == Action::kLaunch) {
      if (!active) return "launch: no active release";
      if (ActiveSequence() != published_) return "launch: rolled back";
      if (!active->Pending) return "launch: committed";
      return active->Attempted ? "launch: attempt marked" : "launch: before the attempt mark";
    }
    std::string state = "start-up";
    Progress progress;
    Result result;
    const std::string status = testing::ReadFile(status_);
    if (releases::Decode(status, progress)) {
      state = progress.State;
    } else if (releases::Decode(status, result)) {
      state = "result " + result.State;
    }
    if (state == "installing" && ActiveSequence() == published_ && active && active->Pending) {
      state += ", new release recorded";
    }
    if (state == "downloading" && resumed) state += ", resumed";
    return "prepare: " + state;
  }

  // What killed runs leave behind under the root until a prepare removes it.
  struct Leftovers {
    std::uint64_t temporaries = 0;
    std::uint64_t launches = 0;
  };
  Leftovers CountLeftovers() const {
    Leftovers left;
    if (!fs::exists(root_)) return left;  // a run killed before it made the root
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      left.temporaries += entry.path().filename().string().starts_with(kRecordTempPrefix);
    }
    if (fs::exists(root_ / kRunsDirectory)) {
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_ / kRunsDirectory)) ++left.launches;
    }
    return left;
  }

  // Whether a game started from the installation still runs. A game whose
  // launch was killed still writes its receipt into its launch directory
  // once it is ready; if that lands while a prepare removes the directory,
  // the directory stays, and what the runs leave would no longer be theirs
  // alone to count.
  bool GameRunning() const {
    const std::string versions = fs::weakly_canonical(root_ / kVersionsDirectory).string() + "/";
    std::error_code error;
    for (fs::directory_iterator process("/proc", error), end; !error && process != end; process.increment(error)) {
      std::error_code gone;  // ended meanwhile, or not ours to look at
      const fs::path program = fs::read_symlink(process->path() / "exe", gone);
      if (!gone && program.string().starts_with(versions)) return true;
    }
    return false;
  }

  testing::TempDir temp_;
  const std::string program_ = std::string(UPDATER_BINARY_DIR) + "/updater-testkeys";
  const testing::SigningKey key_ = testing::SigningKey::FromPEMFile(testing::TestReleaseKeyPath().string());
  testing::ReleaseService service_{temp_.path() / "service",
                                   key_,
                                   {.pack_size = 1 << 20, .patched_pack = true, .release_tool = true, .patch = true}};
  const fs::path status_ = temp_.path() / "status" / "status.json";
  const fs::path root_ = temp_.path() / "config" / "QuellStorm" / "installations" / "beta";
  const fs::path home_ = temp_.path() / "home";
  const fs::path tmp_ = temp_.path() / "tmp";
  const fs::path output_ = temp_.path() / "output";
  std::map<std::uint64_t, std::string> envelopes_;
  std::map<std::string, std::string, std::less<>> archives_;  // by sha256
  std::string archive_route_, archive_sha256_;                // of the newest release
  std::uint64_t published_ = 0;
  testing::Fingerprint outside_;
};

TEST_F(KillHarness, KillingTheUpdaterAnywhereNeverBreaksTheInstallationAndTheNextRunsFinishTheUpdate) {
  const std::uint64_t seed = EnvironmentNumber("UPDATER_CRASH_SEED", std::random_device()());
  const std::uint64_t target_kills = EnvironmentNumber("UPDATER_CRASH_KILLS", kDefaultKills);
  std::cout << "seed " << seed << " (UPDATER_CRASH_SEED repeats it), " << target_kills << " kills\n";
  std::mt19937_64 random(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };

  // The caller's side: the release its game runs, and what it does next.
  std::uint64_t running = 0;
  Action next = Action::kPrepare;
  bool retry = false;
  // Typical lengths of whole runs, so kills spread over them.
  std::map<Action, double> typical = {{Action::kPrepare, 400}, {Action::kLaunch, 400}};
  std::map<std::string, int> moments;
  std::uint64_t kills = 0;
  int interrupted = 0;
  std::uint64_t kills_since_prepare = 0;  // killed runs since the last prepare that ran to its end
  Leftovers most;
  int completed = 0;
  bool last_run_completed = false;  // a killed last run may leave a launch to settle
  bool lock_may_be_held = false;    // by a child of the last run, which was killed
  int refused = 0;
  // Runs that went on from a part a killed run had counted, asking for the rest only.
  int resumed_after_kill = 0;
  // Runs that fetched changed parts on from ranges an earlier run kept.
  int ranges_resumed = 0;
  std::int64_t ranges_resumed_bytes = 0;
  std::int64_t resumed_bytes = 0;  // the bytes those parts held
  bool part_from_kill = false;     // the part's count was last moved by a run that was killed

  for (int step = 0; kills < target_kills || next != Action::kPrepare || running != published_ || !last_run_completed;
       ++step) {
    ASSERT_LT(step, 20 * static_cast<int>(target_kills) + 100) << "the update never finishes";
    if (running == published_ && next == Action::kPrepare) {
      Publish(++published_);
      outside_ = Outside();
    }
    std::vector<std::string> flags;
    if (next == Action::kPrepare) {
      flags = {"-action", "prepare", "-current", std::to_string(running)};
      if (retry) flags.push_back("-retry");
    } else {
      flags = {"-action", "launch", "-sequence", std::to_string(published_)};
    }
    const std::string where =
        "step " + std::to_string(step) + " (" + flags[1] + " of release " + std::to_string(published_) + ")";
    // Each run reports afresh, so the status file shows how far this one came.
    fs::remove(status_);
    ASSERT_TRUE(testing::WaitFor([&] { return !GameRunning(); })) << where << ": a game never ends";

    const bool kill = kills < target_kills && chance(kKillShare);
    const bool interrupt = kill && next == Action::kPrepare && chance(kInterruptShare);
    const std::int64_t counted = Counted();
    const bool resumed = next == Action::kPrepare && counted > 0;
    const std::size_t requests_before = service_.server().Ranges(archive_route_).size();
    // A kept part is resumed rather than the changed entries fetched.
    const bool changes_only = next == Action::kPrepare && !resumed && Indexed(published_) && ActiveSequence() > 0 &&
                              ActiveSequence() < published_;
    const std::string path_taken = changes_only ? " (changed entries only)" : "";
    const std::int64_t ranges_kept = changes_only ? CountedRanges() : 0;
    const int game_delay = std::uniform_int_distribution<int>(0, kMaxGameDelayMillis)(random);
    const auto delay =
        milliseconds(std::uniform_int_distribution<int>(0, static_cast<int>(typical[next] * 1.1))(random));
    const auto started = Clock::now();
    testing::Child child = Start(flags, game_delay);
    if (kill) {
      std::this_thread::sleep_for(delay);
      ::kill(child.pid, interrupt ? SIGINT : SIGKILL);
    }
    const testing::ProgramRun run = testing::WaitProgram(child);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();

    // An interrupt that comes before the program handles signals ends it as a kill does.
    const bool killed = run.exit_code == 128 + SIGKILL || run.exit_code == 128 + SIGINT;
    // A run that went on from a part asks for the rest of the archive first, and only for that.
    const std::vector<std::string> ranges = service_.server().Ranges(archive_route_);
    if (resumed && ranges.size() > requests_before) {
      EXPECT_EQ(ranges[requests_before], "bytes=" + std::to_string(counted) + "-")
          << where << ": a run with " << counted << " bytes kept asked for another part";
      if (part_from_kill) {
        ++resumed_after_kill;
        resumed_bytes += counted;
      }
    }
    if (Counted() != counted) part_from_kill = killed && !interrupt;
    if (ranges_kept > 0 && ranges.size() > requests_before) {
      ++ranges_resumed;
      ranges_resumed_bytes += ranges_kept;
    }
    Result result;
    // The child a killed launch forked to start its game holds a copy of the
    // update lock until it execs the game, so for a moment after the launch
    // ended a run can be refused. Such a run did nothing, and comes again.
    const bool locked_out = lock_may_be_held && !killed && releases::Decode(testing::ReadFile(status_), result) &&
                            result.Message == kAnotherUpdateRunning;
    lock_may_be_held = killed || locked_out;
    last_run_completed = !killed && !locked_out;
    const bool stopped = interrupt && !killed && releases::Decode(testing::ReadFile(status_), result) &&
                         (result.Message == kCanceled || result.Message == kServiceUnavailable);
    if (locked_out) {
      ++refused;
      ExpectPromisesKept(where + ", refused while the lock was held");
    } else if (stopped) {
      ++interrupted;
      ++moments[Moment(next, resumed) + path_taken + " (interrupted)"];
      ExpectPromisesKept(where + ", interrupted after " + std::to_string(delay.count()) + " ms");
      ASSERT_EQ(run.exit_code, 0) << where << ": " << run.err;
    } else if (killed) {
      ++kills;
      ++kills_since_prepare;
      ++moments[Moment(next, resumed) + path_taken];
      ExpectPromisesKept(where + ", killed after " + std::to_string(delay.count()) + " ms");
      if (next == Action::kLaunch) {
        // The game runs the new release only if the launch started it; once
        // the attempt is marked the updater cannot tell, so both happen.
        const auto active = ActiveRecord();
        const bool committed = active && ActiveSequence() == published_ && !active->Pending;
        const bool attempted = active && ActiveSequence() == published_ && active->Attempted;
        if (committed || (attempted && chance(0.5))) running = published_;
        next = Action::kPrepare;
      }
    } else {
      ++completed;
      typical[next] = 0.7 * typical[next] + 0.3 * took;
      ExpectPromisesKept(where + ", run to its end");
      if (next == Action::kPrepare) {
        ASSERT_EQ(run.exit_code, 0) << where << ": " << run.err;
        ASSERT_TRUE(releases::Decode(testing::ReadFile(status_), result)) << where;
        for (const auto& entry : fs::directory_iterator(root_ / kVersionsDirectory)) {
          EXPECT_FALSE(entry.path().filename().string().starts_with(kStagingPrefix)) << where << ": staging left";
        }
        kills_since_prepare = 0;
        if (result.State == "ready") {
          ASSERT_EQ(result.Sequence, published_) << where;
          next = Action::kLaunch;
          retry = false;
        } else if (result.State == "current") {
          ASSERT_EQ(running, published_) << where;
          retry = false;
        } else {
          ASSERT_EQ(result.Message, kDidNotLaunch) << where;
          retry = true;
        }
      } else {
        ASSERT_EQ(run.exit_code, 0) << where << ": " << run.err;
        running = published_;
        next = Action::kPrepare;
      }
    }
    // Each killed run leaves at most one temporary record and one launch
    // directory, and the next prepare removes them all.
    const Leftovers left = CountLeftovers();
    EXPECT_LE(left.temporaries, kills_since_prepare) << where;
    EXPECT_LE(left.launches, kills_since_prepare) << where;
    most.temporaries = std::max(most.temporaries, left.temporaries);
    most.launches = std::max(most.launches, left.launches);
    if (HasFailure()) return;
  }

  // The last release is committed, with the one before it as the previous release.
  const auto active = ActiveRecord();
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, (record{.Signed = {envelopes_[published_]}, .Previous = {envelopes_[published_ - 1]}}));

  std::cout << kills << " kills and " << interrupted << " interrupts over " << published_ << " releases, " << completed
            << " runs to their end, " << refused << " refused while a killed run's child held the lock\n";
  for (const auto& [moment, count] : moments) std::cout << "  " << count << "\t" << moment << "\n";
  std::cout << resumed_after_kill
            << " runs went on from a part that a killed run had counted, asking for the rest only (" << resumed_bytes
            << " bytes not fetched again)\n";
  std::cout << ranges_resumed << " runs fetched changed parts on from the ranges an earlier run kept ("
            << ranges_resumed_bytes << " bytes not fetched again)\n";
  std::cout << "left behind at most: " << most.temporaries << " temporary record files, " << most.launches
            << " launch directories\n";
}

}  // namespace
}  // namespace updater
