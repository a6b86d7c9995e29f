/*
 * Runs the store's cleanup on a real versions directory and checks which version directories and
 * run markers are left. SetUp first starts child processes in known states, so that a marker name
 * can carry the pid of a process that runs, was reaped or ended unreaped. The cleanup tests then
 * arrange the versions directory, call cleanup with a record that may name releases to keep, and
 * compare what is left. The pids keep their meaning only while live_ and zombie_ hold their
 * processes, so both are fixture members.
 */
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/fs.h"
#include "internal/store/records.h"
#include "internal/store/run_marker.h"
#include "internal/updater/updater.h"
#include "tests/support/child_process.h"
#include "tests/updater/store_fixture.h"

namespace updater::testing {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The loop never returns, so the child lives until it is killed. With no return statement in the
// lambda, the int has to be spelled out.
const bool kSleepRole = RegisterChildRole("sleep", [](const std::vector<std::string>&) -> int {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
});
const bool kExitRole = RegisterChildRole("exit", [](const std::vector<std::string>&) { return 0; });

// Three real processes: one that runs, one that ended and was reaped, and
// one that ended but is not reaped yet (its pid is still taken).
class CleanupTest : public StoreTest {
 protected:
  void SetUp() override {
    live_.emplace(ChildProcess::Run("sleep"));
    auto reaped = ChildProcess::Run("exit");
    // Only the number outlives SetUp; the Wait below reaps the process and frees its pid.
    reaped_pid_ = reaped.pid();
    (void)reaped.Wait();
    zombie_.emplace(ChildProcess::Run("exit"));
    zombie_->WaitUntilEnded();
    fs::create_directories(versions_);
  }

  std::string live() const { return std::to_string(live_->pid()); }
  std::string reaped() const { return std::to_string(reaped_pid_); }
  std::string zombie() const { return std::to_string(zombie_->pid()); }

  // A version directory holding a game file and `markers` (empty files).
  fs::path Version(const std::string& name, const Names& markers) const {
    const auto dir = versions_ / name;
    fs::create_directories(dir);
    WriteFile(dir / "game.exe", "game");
    for (const auto& marker : markers) WriteFile(dir / marker, "");
    return dir;
  }

  const fs::path versions_ = root_ / "versions";
  std::optional<ChildProcess> live_;
  std::optional<ChildProcess> zombie_;
  std::int64_t reaped_pid_ = 0;
};

// Checks what the other tests build on. The zombie is the hard case: its pid is still taken, so a
// bare kill(pid, 0) would succeed, yet processExists has to answer false.
TEST_F(CleanupTest, TheTestProcessesAreAliveOrEndedAsIntended) {
  EXPECT_TRUE(processExists(live_->pid()));
  EXPECT_FALSE(processExists(reaped_pid_));
  EXPECT_FALSE(processExists(zombie_->pid()));
}

// Markers are taken in byte order of name, so signs and leading zeros are
// used below to put them in the order each case needs: '+' < '-' < '0' < '1'.
TEST_F(CleanupTest, MarkersAreTakenInNameOrderUpToTheFirstLiveOne) {
  // Cut to 32 bits, this number is the live pid again: for pid 1234 it is 4294968530. Its marker
  // must still count as dead, so the pid has to be parsed at full width.
  const std::string beyond_32_bits = std::to_string(live_->pid() + (std::int64_t{1} << 32));
  // With live pid 1234, dead-before-live ends with .run-001234 and .run-11234. The two dead
  // markers sort before them and are deleted, .run-001234 is live and ends the pass, and
  // .run-11234 stays, whatever pid 11234 is. In only-dead, text that is no positive pid in range
  // counts as dead; 9223372036854775808 is one more than a signed 64-bit integer holds.
  const struct {
    std::string name;
    Names markers;
    bool stays;
    Names markers_after;  // when it stays
  } cases[] = {
      {"no-markers", {}, false, {}},
      {"dead-before-live",
       {".run-+" + reaped(), ".run-000" + zombie(), ".run-00" + live(), ".run-1" + live()},
       true,
       {".run-00" + live(), ".run-1" + live()}},
      {"live-first", {".run-+" + live(), ".run-" + reaped()}, true, {".run-+" + live(), ".run-" + reaped()}},
      {"only-dead",
       {".run-", ".run-0", ".run--3", ".run-abc", ".run-+-5", ".run-" + live() + "x", ".run- " + live(),
        ".run-" + reaped(), ".run-" + zombie(), ".run-9223372036854775808", ".run-" + beyond_32_bits,
        ".run--" + live()},
       false,
       {}},
      {"plus-sign", {".run-+" + live()}, true, {".run-+" + live()}},
      {"leading-zeros", {".run-000" + live()}, true, {".run-000" + live()}},
      {"case-matters", {".RUN-" + live(), ".Run-" + live(), "run-" + live()}, false, {}},
  };
  for (const auto& c : cases) Version(c.name, c.markers);
  // A marker may be of any kind.
  const auto kind = Version("marker-is-a-directory", {});
  fs::create_directory(kind / (".run-" + live()));

  // The empty record names no release, so the markers alone decide what stays.
  updater_.Store().cleanup(record{});

  for (const auto& c : cases) {
    const auto dir = versions_ / c.name;
    EXPECT_EQ(fs::exists(dir), c.stays) << c.name;
    if (!c.stays) continue;
    Names markers;
    // Qualified because plain Names is the type alias here, not the listing function.
    for (const auto& name : testing::Names(dir)) {
      if (name.starts_with(".run-")) markers.push_back(name);
    }
    EXPECT_EQ(markers, c.markers_after) << c.name;
    EXPECT_TRUE(fs::exists(dir / "game.exe")) << c.name;
  }
  EXPECT_TRUE(fs::exists(kind / (".run-" + live())));
}

// The active and the previous release keep even their dead markers. The third one has the same
// markers, but the record does not name it, so it goes.
TEST_F(CleanupTest, TheActiveAndThePreviousReleaseStayWithTheirMarkers) {
  const auto active = MakeRelease(6, 'b');
  const auto previous = MakeRelease(5, 'a');
  const SigningKey stranger("beta");
  const auto unverified = MakeRelease(4, 'c', &stranger);
  for (const auto* release : {&active, &previous, &unverified}) {
    Version(release->directory.filename().string(), {".run-" + reaped(), ".run-0"});
  }
  Version(".incomplete-12345", {});
  Version("3-dddddddddddddddd", {".run-" + zombie()});
  WriteFile(versions_ / "notes.txt", "a plain file");
  WriteFile(versions_ / ".run-1", "");
  // A link to a directory elsewhere is not a directory to remove, nor followed.
  const auto outside = root_ / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "keep.txt", "outside");
  fs::create_directory_symlink(outside, versions_ / "linked");

  updater_.Store().cleanup(record{.Signed = {active.envelope}, .Previous = {previous.envelope}});

  EXPECT_EQ(testing::Names(versions_),
            (Names{".run-1", "5-aaaaaaaaaaaaaaaa", "6-bbbbbbbbbbbbbbbb", "linked", "notes.txt"}));
  for (const auto* release : {&active, &previous}) {
    EXPECT_EQ(testing::Names(release->directory), (Names{".run-0", ".run-" + reaped(), "game.exe"}));
  }
  EXPECT_EQ(ReadFile(outside / "keep.txt"), "outside");
}

TEST_F(CleanupTest, WithoutAPreviousReleaseOnlyTheActiveOneIsKept) {
  const auto active = MakeRelease(6, 'b');
  const auto previous = MakeRelease(5, 'a');
  Version(active.directory.filename().string(), {});
  Version(previous.directory.filename().string(), {});
  Version(".incomplete-1", {});

  updater_.Store().cleanup(record{.Signed = {active.envelope}});

  EXPECT_EQ(testing::Names(versions_), Names{"6-bbbbbbbbbbbbbbbb"});
}

// The missing directory must not be created on the way either: root_ is still empty afterwards.
TEST_F(CleanupTest, WithoutAVersionsDirectoryThereIsNothingToDo) {
  fs::remove_all(versions_);
  updater_.Store().cleanup(record{});
  EXPECT_EQ(testing::Names(root_), Names{});
}

}  // namespace
}  // namespace updater::testing
