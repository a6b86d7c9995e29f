// What Windows does to files in use, which Linux never shows: a running
// program's file cannot be deleted, and a file that another program holds
// open without delete sharing can be neither deleted nor replaced.

#include "tests/wine/wine_fixture.h"

namespace updater::testing {
namespace {

using FilesInUse = WineUpdate;

// Cleanup meets a version that something still uses although no live run
// marker protects it: it removes what it can, leaves the directory, removes
// the next version all the same, and a later cleanup removes the rest.
TEST_F(FilesInUse, CleanupLeavesAVersionInUseAndRemovesItOnceFreed) {
  struct Case {
    const char* what;
    // Makes version 1 (installed and committed, the game's receipt written)
    // busy; gives what frees it again.
    std::function<std::function<void()>(const fs::path& version)> hold;
    // The game of release 1 runs on after its launch (else it ends at its menu).
    bool game_lingers;
    // The file in use, which cleanup cannot take away.
    const char* busy;
  };
  const Case cases[] = {
      {"its game runs, its run marker lost",
       [&](const fs::path& version) -> std::function<void()> {
         const std::int64_t game = MarkedProcess(version);
         EXPECT_GT(game, 0);
         fs::remove(version / (kRunMarkerPrefix + std::to_string(game)));
         return [this, game] { EndGame(game); };
       },
       true, "Quellstorm.exe"},
      {"a scanner holds its data pack open",
       [&](const fs::path& version) -> std::function<void()> {
         const std::size_t holder = Hold(version / "Quellstorm.pck");
         return [this, holder] { Release(holder); };
       },
       false, "Quellstorm.pck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(appdata_);
    const auto first = service_->Publish(1);
    ASSERT_NO_FATAL_FAILURE(Update(1, 0,
                                   {.env = c.game_lingers ? std::vector<std::string>{"SAMPLE_GAME_LINGER_MS=120000"}
                                                          : std::vector<std::string>{}}));
    service_->Publish(2);
    ASSERT_NO_FATAL_FAILURE(Update(2, 1));
    const fs::path version = VersionDirectory(first);
    const std::function<void()> free = c.hold(version);

    // Release 3 leaves 1 outside the keep set; it stays, partly removed.
    service_->Publish(3);
    ASSERT_NO_FATAL_FAILURE(Update(3, 2));
    ASSERT_EQ(Versions().size(), 3u);
    EXPECT_TRUE(fs::exists(version / c.busy));
    // Release 4: 1 still stays, 2 goes.
    service_->Publish(4);
    ASSERT_NO_FATAL_FAILURE(Update(4, 3));
    ASSERT_EQ(Versions().size(), 3u);
    EXPECT_TRUE(Versions()[0].starts_with("1-"));
    EXPECT_TRUE(Versions()[1].starts_with("3-"));

    free();
    service_->Publish(5);
    ASSERT_NO_FATAL_FAILURE(Update(5, 4));
    ASSERT_EQ(Versions().size(), 2u) << ::testing::PrintToString(Versions());
    EXPECT_TRUE(Versions()[0].starts_with("4-"));
    EXPECT_TRUE(Versions()[1].starts_with("5-"));
  }
}

// Another program holds active.json open: the replace of the record fails,
// the action reports the system's error, the record keeps its old bytes and
// no temporary file is left; once the file is free the update goes through.
TEST_F(FilesInUse, ARecordHeldOpenElsewhereIsNeitherHalfReplacedNorLost) {
  service_->Publish(1);
  ASSERT_NO_FATAL_FAILURE(Update(1, 0));
  const std::string first = service_->envelope();
  const auto second = service_->Publish(2);
  const fs::path active_path = Root() / kActiveFile;

  for (const char* action : {"prepare", "launch"}) {
    SCOPED_TRACE(action);
    const std::string before = ReadFile(active_path);
    const std::size_t holder = Hold(active_path);
    const ProgramRun run = std::string_view(action) == "prepare" ? Run({"-action", "prepare", "-current", "1"})
                                                                 : Run({"-action", "launch", "-sequence", "2"});
    const std::string status = Status();
    EXPECT_EQ(status.find(R"({"state":"error","sequence":0,"message":")"), 0u) << status;
    if (std::string_view(action) == "launch") {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_NE(run.err, "");
      EXPECT_EQ(status, ErrorRecord(run.err.substr(0, run.err.size() - 1))) << run.err;
    } else {
      EXPECT_EQ(run.exit_code, 0) << run.err;
    }
    EXPECT_EQ(ReadFile(active_path), before);
    for (const auto& entry : fs::directory_iterator(Root())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".record-")) << entry.path();
    }
    Release(holder);

    if (std::string_view(action) == "prepare") {
      ASSERT_EQ(Run({"-action", "prepare", "-current", "1"}).exit_code, 0);
      ASSERT_EQ(Status(), ReadyRecord(second, Root()));
    }
  }
  // The launch that could not mark its attempt changed nothing: it runs now.
  const ProgramRun launch = Run({"-action", "launch", "-sequence", "2"});
  EXPECT_EQ(launch.exit_code, 0) << launch.err;
  EXPECT_EQ(Active(), (record{.Signed = {service_->envelope()}, .Previous = {first}}));
}

// The game library reads its status file while the updater runs; Windows
// refuses a replace at the moments the file is open, and the updater tries
// again, so every run's last record arrives. The reader reads ten times as
// often as the library: these runs stand for ten times as many real ones.
TEST_F(FilesInUse, EveryRunsResultReachesAStatusFileThatTheGameKeepsReading) {
  service_->Publish(1);
  ASSERT_NO_FATAL_FAILURE(Update(1, 0));
  // A game of sequence 0 is offered the installed release at once: a quick
  // run that writes one whole record.
  ASSERT_EQ(Run({"-action", "prepare", "-current", "0"}).exit_code, 0);
  const std::string result = Status();
  ASSERT_EQ(result.find(R"({"state":"ready")"), 0u) << result;

  const std::size_t reader = Poll(status_);
  constexpr int kRuns = 100;
  int lost = 0;
  for (int run = 0; run < kRuns; ++run) {
    // Whatever the run does not replace stays visible as this.
    WriteFile(status_.parent_path() / "next", "{}");
    fs::rename(status_.parent_path() / "next", status_);
    const ProgramRun prepare = Run({"-action", "prepare", "-current", "0"});
    ASSERT_EQ(prepare.exit_code, 0) << prepare.err;
    if (Status() != result) ++lost;
  }
  Release(reader);
  EXPECT_EQ(lost, 0) << "of " << kRuns << " runs";
}

}  // namespace
}  // namespace updater::testing
