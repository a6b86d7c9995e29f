/*
 * Checks the two files through which a run and its front end talk: StatusWriter replaces a status
 * file with one JSON record at a time, and CancelWatcher cancels the run when an entry named
 * cancel appears beside that file. The watcher tests share RunContext, whose cancel function
 * counts its calls before ending the context. They wait on the context to see the effect, and stop
 * the watcher before reading the count so that it is final.
 */
#include "cmd/updater/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "internal/base/context.h"
#include "tests/cmd/program.h"

namespace updater::cmd {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(StatusWriter, EachRecordReplacesTheFileWhole) {
  TempDir dir;
  const fs::path path = dir.path() / "status.json";
  const StatusWriter status(path);
  status.Write(Progress{"checking", 0, 0});
  EXPECT_EQ(ReadFile(path), R"({"state":"checking","downloaded":0,"total":0})");

  const ProgressFunc forward = status.Forwarder();
  // The forwarder writes to the same path as Write, and a negative total reaches the record
  // unchanged.
  forward("downloading", 65536, -1);
  EXPECT_EQ(ReadFile(path), R"({"state":"downloading","downloaded":65536,"total":-1})");

  Result error;
  error.State = "error";
  error.Message = "Could not protect the running installation.";
  status.Write(error);
  EXPECT_EQ(ReadFile(path),
            R"({"state":"error","sequence":0,"message":"Could not protect the running installation."})");

  error.Message = "a <b> & c";
  status.Write(error);
  EXPECT_EQ(ReadFile(path), R"({"state":"error","sequence":0,"message":"a \u003cb\u003e \u0026 c"})");
  // Nothing but the status file may remain, so a temporary file used for replacing it would fail
  // here.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(StatusWriter, WritesNothingWithoutAPathAndSurvivesAMissingDirectory) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  // With the empty directory as the current one, a file written by mistake to a relative path
  // would show up in the final check.
  fs::current_path(dir.path());
  StatusWriter(fs::path()).Write(Progress{"checking", 0, 0});
  StatusWriter(fs::path()).Forwarder()("verifying", 1, 1);
  StatusWriter(dir.path() / "missing" / "status.json").Write(Progress{"checking", 0, 0});
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CancelPath, IsBesideTheStatusFileOrInTheCurrentDirectory) {
  EXPECT_EQ(CancelPath("/run/game/status.json"), fs::path("/run/game/cancel"));
  // A bare file name has an empty parent, and the result must stay relative rather than become
  // "/cancel".
  EXPECT_EQ(CancelPath("status.json"), fs::path("cancel"));
  EXPECT_EQ(CancelPath("sub/status.json"), fs::path("sub/cancel"));
}

// A run context as the front end builds it, and how often it was cancelled.
struct RunContext {
  RunContext() : pair(Context::WithCancel(Context::Background())) {}
  std::pair<Context, CancelFunc> pair;
  std::atomic<int> cancels{0};
  CancelFunc Cancel() {
    return [this] {
      // Counted before the context ends, so whoever wakes from waiting on the context already sees
      // the call.
      ++cancels;
      pair.second();
    };
  }
};

// A request made before the run began is seen before the action starts, not
// at the first look-up one interval later.
TEST(CancelWatcher, ACancelEntryOfAnyKindPresentAtTheStartCancelsTheRunAtOnce) {
  for (const bool as_directory : {false, true}) {
    TempDir dir;
    if (as_directory) {
      fs::create_directory(dir.path() / "cancel");
    } else {
      WriteFile(dir.path() / "cancel", "");
    }
    RunContext run;
    CancelWatcher watcher(run.pair.first, dir.path() / "status.json", run.Cancel());
    EXPECT_EQ(run.pair.first.Err(), Error("context canceled", Error::Kind::kCancelled));
    watcher.Stop();
    // The entry is still there after the first look, yet it must not cancel a second time.
    EXPECT_EQ(run.cancels, 1);
  }
}

TEST(CancelWatcher, NoticesACancelFileCreatedLaterAndADanglingLink) {
  TempDir dir;
  RunContext run;
  CancelWatcher watcher(run.pair.first, dir.path() / "status.json", run.Cancel());
  // Wait gives no error when its time runs out first, which here means the run goes on while no
  // entry exists.
  EXPECT_FALSE(run.pair.first.Wait(milliseconds(250)));
  // The link's target does not exist, so a check that follows links would miss it; the entry
  // itself has to count.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "cancel");
  EXPECT_EQ(run.pair.first.Wait(std::chrono::seconds(10)), Error("context canceled", Error::Kind::kCancelled));
}

TEST(CancelWatcher, LooksInTheCurrentDirectoryForAPathWithoutDirectory) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  WriteFile("cancel", "");
  RunContext run;
  CancelWatcher watcher(run.pair.first, "status.json", run.Cancel());
  const auto ended = run.pair.first.Wait(std::chrono::seconds(10));
  // Restored only after the wait, because the watcher's relative path must resolve in the
  // temporary directory until it has seen the file.
  fs::current_path(cwd);
  EXPECT_EQ(ended, Error("context canceled", Error::Kind::kCancelled));
}

TEST(CancelWatcher, NeverCancelsWhenTheDirectoryIsMissing) {
  TempDir dir;
  RunContext run;
  CancelWatcher watcher(run.pair.first, dir.path() / "missing" / "status.json", run.Cancel());
  EXPECT_FALSE(run.pair.first.Wait(milliseconds(350)));
  watcher.Stop();
  EXPECT_EQ(run.cancels, 0);
  EXPECT_FALSE(run.pair.first.Done());
}

TEST(CancelWatcher, StopsWhenTheRunEndsAndNeverCancelsAfterwards) {
  TempDir dir;
  RunContext run;
  // The watcher follows the child context, but its cancel function acts on the parent. The parent
  // can therefore show whether a cancel came after the child had ended.
  auto [deadline, unused] = Context::WithTimeout(run.pair.first, milliseconds(30));
  CancelWatcher watcher(deadline, dir.path() / "status.json", run.Cancel());
  EXPECT_EQ(deadline.Wait(std::chrono::seconds(10)), Error("context deadline exceeded"));
  // The thread has returned on its own: a cancel file now changes nothing.
  WriteFile(dir.path() / "cancel", "");
  EXPECT_FALSE(run.pair.first.Wait(milliseconds(250)));
  watcher.Stop();
  EXPECT_EQ(run.cancels, 0);
}

TEST(CancelWatcher, StopLeavesTheRunContextRunning) {
  TempDir dir;
  RunContext run;
  CancelWatcher watcher(run.pair.first, dir.path() / "status.json", run.Cancel());
  watcher.Stop();
  // A second Stop must be harmless.
  watcher.Stop();
  WriteFile(dir.path() / "cancel", "");
  EXPECT_FALSE(run.pair.first.Wait(milliseconds(250)));
  EXPECT_EQ(run.cancels, 0);
}

}  // namespace
}  // namespace updater::cmd
