// updater.exe under Wine through whole update cycles, launch failures,
// cancellation, the update lock, a running old game, awkward AppData paths and
// certificates that prove nothing.

#include <regex>

#include "internal/releases/entry_index.h"
#include "tests/wine/wine_fixture.h"

namespace updater::testing {
namespace {

using namespace std::chrono_literals;

// Serves release `sequence`'s archive slowly, in 16 pieces, so that a
// prepare spends a while downloading.
void ServeSlowly(ReleaseService& service, std::uint64_t sequence, std::chrono::milliseconds pause) {
  std::string bytes = ReadFile(service.Archive(sequence));
  Reply reply = Reply::Ok(std::move(bytes));
  reply.piece = reply.body.size() / 16 + 1;
  reply.pause = pause;
  service.server().Route(ReleaseService::ArchiveRoute(sequence), reply);
}

// Past the first report of 0 bytes, which comes before the request.
bool Transferring(const std::string& status) {
  return status.find("downloading") != std::string::npos && status.find(R"("downloaded":0,)") == std::string::npos;
}

using WholeCycle = WineUpdate;

TEST_F(WholeCycle, PrepareReportsProgressLaunchCommitsAndCleanupKeepsAVersionWhoseGameStillRuns) {
  const auto first = service_->Publish(1);
  ServeSlowly(*service_, 1, 60ms);
  Child prepare = Start({"-action", "prepare", "-current", "0"});
  std::vector<std::string> records;
  ProgramRun prepared;
  while (!Ended(prepare, prepared)) {
    const std::string status = Status();
    if (!status.empty() && (records.empty() || records.back() != status)) records.push_back(status);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
  EXPECT_EQ(prepared.err, "");

  // Progress records in the order of the steps, the download counting up
  // towards the archive's size.
  const std::regex progress(
      R"re(\{"state":"(checking|downloading|verifying|installing)","downloaded":(\d+),"total":(\d+)\})re");
  const std::vector<std::string> steps = {"checking", "downloading", "verifying", "installing"};
  std::size_t step = 0;
  std::int64_t downloaded = 0;
  bool partial = false;
  for (const std::string& text : records) {
    std::smatch match;
    if (!std::regex_match(text, match, progress)) continue;
    const auto at = std::ranges::find(steps, match[1].str()) - steps.begin();
    EXPECT_GE(static_cast<std::size_t>(at), step) << text;
    step = static_cast<std::size_t>(at);
    const std::int64_t done = std::stoll(match[2]);
    if (match[1] == "downloading") {
      EXPECT_EQ(std::stoll(match[3]), first.Size) << text;
      EXPECT_GE(done, downloaded) << text;
      downloaded = done;
      partial = partial || (done > 0 && done < first.Size);
    }
  }
  EXPECT_TRUE(partial) << "no progress record in the middle of the download";

  // The ready record names the Windows directory, its backslashes doubled in JSON.
  const fs::path first_directory = VersionDirectory(first);
  EXPECT_EQ(Status(), ReadyRecord(first, Root()));
  EXPECT_NE(Status().find(R"(\\QuellStorm\\installations\\beta\\versions\\1-)"), std::string::npos) << Status();
  EXPECT_EQ(Status().find(R"("directory":"Z:\\)"), std::string(R"({"state":"ready",)").size()) << Status();

  // The first game stays at its menu: its run marker, with its Windows
  // process ID, protects its version through the next updates.
  ProgramRun launch = Run({"-action", "launch", "-sequence", "1"}, {.env = {"SAMPLE_GAME_LINGER_MS=120000"}});
  ASSERT_EQ(launch.exit_code, 0) << launch.err;
  EXPECT_EQ(launch.err, "");
  EXPECT_EQ(Active(), (record{.Signed = {service_->envelope()}}));
  const std::int64_t first_game = MarkedProcess(first_directory);
  ASSERT_GT(first_game, 0);

  for (std::uint64_t sequence = 2; sequence <= 3; ++sequence) {
    service_->Publish(sequence);
    const std::string before = Status();
    ASSERT_NO_FATAL_FAILURE(Update(sequence, sequence - 1));
    EXPECT_NE(Status(), before);
  }
  ASSERT_EQ(Versions().size(), 3u) << "releases 3 (active) and 2 (previous), and 1 while its game runs";
  EXPECT_TRUE(Versions()[0].starts_with("1-"));

  EndGame(first_game);
  service_->Publish(4);
  ASSERT_NO_FATAL_FAILURE(Update(4, 3));
  ASSERT_EQ(Versions().size(), 2u);
  EXPECT_TRUE(Versions()[0].starts_with("3-"));
  EXPECT_TRUE(Versions()[1].starts_with("4-"));
}

using LaunchFailure = WineUpdate;

constexpr std::int64_t kPatchedPack = std::int64_t{8} << 20;

// A patch inside a large pack, published by the release tool with its entry
// index and chunk list: the Windows program fetches the chunks around the
// change and copies the rest from the installed pack, and the new version
// holds the release byte for byte.
TEST_F(WholeCycle, APatchInsideALargePackCostsTheChunksAroundIt) {
  releases::Manifest second;
  ASSERT_NO_FATAL_FAILURE(UpdateAPatchedPack(kPatchedPack, false, second));

  // Two sixteenths of the pack differ, where each release wrote its own
  // stretch: those, the chunks they touch, and nothing like the archive.
  const std::string route = second.URL.substr(service_->gateway().size());
  EXPECT_FALSE(service_->server().Ranges(route).empty());
  EXPECT_LT(service_->server().BytesSent(route), kPatchedPack / 8 + 4 * (64 << 10));
  ExpectVersionHolds(second, service_->ReleaseFiles(2));
}

// The same patch, published with the patch from the release before: the
// Windows program fetches that file alone, patches the pack against its
// installed one and copies the rest, and the new version holds the release
// byte for byte.
TEST_F(WholeCycle, APatchFromTheReleaseBeforeIsAllAnUpdateFetches) {
  releases::Manifest second;
  ASSERT_NO_FATAL_FAILURE(UpdateAPatchedPack(kPatchedPack, true, second));
  const fs::path workspace = temp_.path() / "tool-service";

  const std::string route = second.URL.substr(service_->gateway().size());
  EXPECT_EQ(service_->server().BytesSent(route), 0) << "nothing of the archive";
  const auto patch_size = static_cast<std::int64_t>(fs::file_size(workspace / "tree" / (route.substr(1) + ".patch")));
  EXPECT_EQ(service_->server().BytesSent(route + ".patch"), patch_size);
  EXPECT_LT(patch_size, kPatchedPack / 8 + (64 << 10));
  ExpectVersionHolds(second, service_->ReleaseFiles(2));
}

// A many-entry release published by the release tool, of which an update
// changes two files: the Windows program makes the summaries of the entry
// pages its installed files hold, so it fetches the page table and the one
// page with the changed files (and the game, which has no execute bit on
// Windows), and not the rest.
TEST_F(WholeCycle, AnUpdateFetchesOnlyTheEntryPagesItsInstalledFilesDoNotMake) {
  const fs::path workspace = temp_.path() / "tool-service";
  fs::create_directories(workspace);
  service_.emplace(
      workspace, key_,
      ReleaseServiceOptions{
          .game = wine_->Program(kSampleGame), .address = "localhost", .small_files = 400, .release_tool = true});
  service_->Publish(1);
  ASSERT_NO_FATAL_FAILURE(Update(1, 0));
  const auto second = service_->Publish(2);
  ASSERT_NO_FATAL_FAILURE(Update(2, 1));

  const std::string pages = second.URL.substr(service_->gateway().size()) + std::string(releases::kEntryPagesSuffix);
  const auto pages_size = static_cast<std::int64_t>(fs::file_size(workspace / "tree" / pages.substr(1)));
  EXPECT_EQ(service_->server().Requests(pages), 2) << "the page table, then the page";
  EXPECT_LT(service_->server().BytesSent(pages), pages_size / 10) << "of " << pages_size;
  ExpectVersionHolds(second, service_->ReleaseFiles(2));
}

TEST_F(LaunchFailure, AGameThatIsNotAProgramRestoresThePreviousReleaseUntilRetry) {
  ExpectLaunchFailure(
      "ready", [](const fs::path& version) { WriteFile(version / "Quellstorm.exe", "MZ not a program"); },
      "could not start updated game; previous installation restored", true);

  const std::string refused = "this release did not launch successfully; retry or use the installed game";
  ASSERT_EQ(Run({"-action", "prepare", "-current", "1"}).exit_code, 0);
  EXPECT_EQ(Status(), ErrorRecord(refused));
  // -retry forgets the failure; prepare unpacks the release again over the damaged copy.
  ASSERT_EQ(Run({"-action", "prepare", "-current", "1", "-retry"}).exit_code, 0);
  EXPECT_EQ(Status().find(R"({"state":"ready")"), 0u) << Status();
  const ProgramRun launch = Run({"-action", "launch", "-sequence", "2"});
  EXPECT_EQ(launch.exit_code, 0) << launch.err;
  EXPECT_FALSE(Active().Pending);
}

TEST_F(LaunchFailure, AMissingGameIsRefusedBeforeTheAttempt) {
  ExpectLaunchFailure(
      "ready", [](const fs::path& version) { fs::remove(version / "Quellstorm.exe"); }, "release entrypoint missing",
      false);
}

// A game that does not report back restores the previous release; a cancel
// request ends the 90-second wait early (the wait itself: wine_slow_test).
TEST_F(LaunchFailure, AGameThatDoesNotReportIsRolledBackWhenTheWaitIsCancelled) {
  for (const char* mode : {"never-ready", "wrong-token"}) {
    SCOPED_TRACE(mode);
    service_->Publish(1);
    ASSERT_NO_FATAL_FAILURE(Update(1, 0));
    const std::string first = service_->envelope();
    const auto second = service_->Publish(2, mode);
    ASSERT_EQ(Run({"-action", "prepare", "-current", "1", "-retry"}).exit_code, 0);
    // Cancelled once the new game runs and the launch waits for its receipt.
    const fs::path started = temp_.path() / (std::string("started-") + mode);
    Child launch =
        Start({"-action", "launch", "-sequence", "2"}, {.env = {"SAMPLE_GAME_STARTED=" + WindowsPath(started)}});
    ASSERT_TRUE(WaitFor([&] { return fs::exists(started); }));
    WriteFile(status_.parent_path() / "cancel", "");
    const ProgramRun launched = WaitProgram(launch);
    fs::remove(status_.parent_path() / "cancel");
    EXPECT_EQ(launched.exit_code, 1);
    EXPECT_EQ(launched.err, "context canceled\n");
    EXPECT_EQ(Outcome().State, "rolled-back");
    EXPECT_EQ(Outcome().Message, "context canceled");
    EXPECT_EQ(Active(), (record{.Signed = {first}}));
    seenRecord failed;
    ASSERT_TRUE(readJSON(Root() / kFailedFile, failed));
    EXPECT_EQ(failed.Hash, second.SHA256);
    fs::remove_all(appdata_);
  }
}

// A new release that crashes or quits at once is rolled back as soon as it
// has ended, and the previous release starts again, plainly; one that
// restarts itself through a launcher is waited for and commits.
TEST_F(LaunchFailure, AGameThatEndsIsRolledBackAtOnceAndARelaunchingOneIsWaitedFor) {
  for (const char* mode : {"crash", "exit", "relaunch"}) {
    SCOPED_TRACE(mode);
    service_->Publish(1);
    ASSERT_NO_FATAL_FAILURE(Update(1, 0));
    const std::string first = service_->envelope();
    service_->Publish(2, mode);
    ASSERT_EQ(Run({"-action", "prepare", "-current", "1", "-retry"}).exit_code, 0);
    const fs::path plain = temp_.path() / ("plain-" + std::string(mode));
    const ProgramRun launched =
        Run({"-action", "launch", "-sequence", "2"}, {.env = {"SAMPLE_GAME_PLAIN=" + WindowsPath(plain)}});
    if (std::string_view(mode) == "relaunch") {
      EXPECT_EQ(launched.exit_code, 0) << launched.err;
      EXPECT_EQ(Outcome().State, "committed");
      EXPECT_FALSE(Active().Pending);
    } else {
      EXPECT_EQ(launched.exit_code, 1);
      EXPECT_EQ(launched.err, std::string(kGameEndedMessage) + "\n");
      EXPECT_EQ(Outcome().State, "rolled-back");
      EXPECT_EQ(Outcome().Message, kGameEndedMessage);
      EXPECT_EQ(Active(), (record{.Signed = {first}}));
      EXPECT_TRUE(WaitFor([&] { return fs::exists(plain); })) << "the previous release was started again";
    }
    fs::remove_all(appdata_);
  }
}

// The stable start in the hostile profile: an installer's two steps from
// nothing, then a start with no network at all.
TEST_F(LaunchFailure, StartInstallsFromNothingInTwoStepsThenStartsWithoutTheNetwork) {
  ProgramRun start = Run({"-action", "start"});
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_EQ(start.err, std::string(kNothingInstalledMessage) + "\n");

  service_->Publish(1);
  ASSERT_EQ(Run({"-action", "prepare"}).exit_code, 0);
  start = Run({"-action", "start"});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(Outcome().State, "committed");
  EXPECT_FALSE(Active().Pending);

  const fs::path plain = temp_.path() / "plain-start";
  start = Run({"-action", "start"},
              {.env = {"SAMPLE_GAME_PLAIN=" + WindowsPath(plain)}, .gateway = "https://unreachable.invalid"});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(Outcome().State, "started");
  EXPECT_TRUE(WaitFor([&] { return fs::exists(plain); }));

  // Support finds each run in the log under the profile's root.
  const std::string log = ReadFile(Root() / kLogFile);
  for (const char* line :
       {" outcome start: error sequence 0: no game is installed\n", " outcome prepare: ready sequence 1\n",
        " outcome start: committed sequence 1\n", " outcome start: started sequence 1\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  }
  EXPECT_NE(log.find(" GET https://"), std::string::npos) << log;
}

using Cancel = WineUpdate;

TEST_F(Cancel, ACancelFileOrAnInterruptDuringTheDownloadEndsPrepare) {
  struct Case {
    const char* what;
    std::function<void(Child&)> cancel;
  };
  const Case cases[] = {
      {"cancel file", [&](Child&) { WriteFile(status_.parent_path() / "cancel", ""); }},
      // Wine turns SIGINT into the console's interrupt event; the helper
      // that started the updater ignores it.
      {"interrupt", [](Child& child) { kill(-child.pid, SIGINT); }},
  };
  service_->Publish(1);
  ServeSlowly(*service_, 1, 1s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Child prepare = Start({"-action", "prepare"});
    ASSERT_TRUE(WaitFor([&] { return Transferring(Status()); })) << Status();
    c.cancel(prepare);
    const ProgramRun run = WaitProgram(prepare);
    fs::remove(status_.parent_path() / "cancel");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Status(), ErrorRecord("context canceled"));
    EXPECT_TRUE(fs::is_empty(Root() / kVersionsDirectory));
    EXPECT_FALSE(fs::exists(Root() / kActiveFile));
  }
}

using DownloadStore = WineUpdate;

// Whatever stands where the download store's files go is removed, never
// written through, and the download starts from nothing. Wine shows a hard
// link and the shapes without links. It cannot show a symbolic link or a
// junction: its CreateSymbolicLinkW returns success and makes nothing, and
// FSCTL_SET_REPARSE_POINT fails with error 50 (not supported).
TEST_F(DownloadStore, WhatStandsInItsWayIsRemovedAndNothingOutsideTheRootChanges) {
  const releases::Manifest manifest = service_->Publish(1);
  const fs::path downloads = Root() / kDownloadsDirectory;
  const fs::path part = downloads / (manifest.SHA256 + kPartSuffix);
  const fs::path outside = temp_.path() / "outside";
  const std::string kept = ReadFile(service_->Archive(1)).substr(0, 60000);
  const auto count_part = [&] {
    ASSERT_TRUE(atomicJSON(downloads / kPartRecordFile, PartRecord{.SHA256 = manifest.SHA256,
                                                                   .Size = manifest.Size,
                                                                   .Length = static_cast<std::int64_t>(kept.size())}));
  };
  const struct {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"a file named downloads", [&] { WriteFile(downloads, "in the way"); }},
      {"a directory as the part",
       [&] {
         fs::create_directories(part / "inside");
         count_part();
       }},
      {"the part a hard link to a file outside",
       [&] {
         fs::create_directories(downloads);
         const ProgramRun linked = Helper({"link", "hard", WindowsPath(outside / "file"), WindowsPath(part)});
         ASSERT_EQ(linked.exit_code, 0) << linked.err;
         count_part();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Root());
    fs::create_directories(Root());
    fs::create_directories(outside);
    WriteFile(outside / "file", kept);
    c.arrange();
    ASSERT_EQ(Run({"-action", "prepare"}).exit_code, 0);
    EXPECT_EQ(Status(), ReadyRecord(manifest, Root()));
    EXPECT_EQ(service_->server().Ranges(testing::ReleaseService::ArchiveRoute(1)).back(), "") << "from nothing";
    EXPECT_EQ(ReadFile(outside / "file"), kept);
    EXPECT_EQ(fs::hard_link_count(outside / "file"), 1u);
  }
}

using Exclusion = WineUpdate;

TEST_F(Exclusion, ASecondUpdaterIsRefusedByTheLockWhileTheFirstRuns) {
  service_->Publish(1);
  ServeSlowly(*service_, 1, 1s);
  Child first = Start({"-action", "prepare"});
  ASSERT_TRUE(WaitFor([&] { return Transferring(Status()); })) << Status();

  const fs::path other_status = temp_.path() / "other" / "status.json";
  fs::create_directories(other_status.parent_path());
  const ProgramRun prepare = Run({"-action", "prepare"}, {.status = other_status});
  EXPECT_EQ(prepare.exit_code, 0);
  EXPECT_EQ(ReadFile(other_status), ErrorRecord("another update is already running"));
  const ProgramRun launch = Run({"-action", "launch", "-sequence", "1"}, {.status = other_status});
  EXPECT_EQ(launch.exit_code, 1);
  EXPECT_EQ(launch.err, "another update is already running\n");

  WriteFile(status_.parent_path() / "cancel", "");
  EXPECT_EQ(WaitProgram(first).exit_code, 0);
  EXPECT_EQ(Status(), ErrorRecord("context canceled"));
}

TEST_F(Exclusion, LaunchWaitsForTheOldGameToEnd) {
  const auto first = service_->Publish(1);
  ASSERT_NO_FATAL_FAILURE(Update(1, 0, {.env = {"SAMPLE_GAME_LINGER_MS=120000"}}));
  const std::int64_t old_game = MarkedProcess(VersionDirectory(first));
  ASSERT_GT(old_game, 0);
  const auto second = service_->Publish(2);
  const std::string parent = std::to_string(old_game);
  ASSERT_EQ(Run({"-action", "prepare", "-current", "1", "-parent", parent}).exit_code, 0);
  ASSERT_EQ(Status(), ReadyRecord(second, Root()));

  Child launch = Start({"-action", "launch", "-sequence", "2", "-parent", parent});
  ASSERT_TRUE(WaitFor([&] {
    record active;
    return readJSON(Root() / kActiveFile, active) && active.Attempted;
  }));
  std::this_thread::sleep_for(2s);
  ProgramRun launched;
  ASSERT_FALSE(Ended(launch, launched)) << "launch went on while the old game ran: " << launched.err;
  EXPECT_EQ(MarkedProcess(VersionDirectory(second)), 0) << "the new game started beside the old one";

  EndGame(old_game);
  launched = WaitProgram(launch);
  EXPECT_EQ(launched.exit_code, 0) << launched.err;
  EXPECT_FALSE(Active().Pending);
  EXPECT_GT(MarkedProcess(VersionDirectory(second)), 0);
}

using StatusPath = WineUpdate;

// A status path inside the installation root would replace the store's own
// records or its lock file: refused before anything is written, however the
// path is spelt. A launch that fails (no release 9 is active) would otherwise
// have put its error record in place of active.json.
TEST_F(StatusPath, AStatusPathInsideTheRootIsRefusedInEverySpellingAndNothingChanges) {
  service_->Publish(1);
  ASSERT_EQ(Run({"-action", "prepare"}).exit_code, 0);
  const std::vector<std::string> names = {"active.json", "seen.json", "update.lock"};
  std::vector<std::string> before;
  for (const auto& name : names) before.push_back(ReadFile(Root() / name));
  const std::string root = WindowsPath(Root());
  std::string forward = root + "\\active.json";
  std::ranges::replace(forward, '\\', '/');
  const ProgramRun short_form = Helper({"short", root + "\\active.json"});
  ASSERT_EQ(short_form.exit_code, 0) << short_form.err;
  EXPECT_NE(short_form.out, root + "\\active.json") << "no element of the root has a short name of its own";
  const struct {
    const char* what;
    std::string status;
  } cases[] = {
      {"plain", root + "\\active.json"},
      {"lock file", root + "\\update.lock"},
      {"letter case", WindowsPath(Root().parent_path() / "BETA" / "seen.json")},
      {"dot dot", root + "\\versions\\..\\status.json"},
      {"forward slashes", forward},
      {"short names", short_form.out},
      {"extended", "\\\\?\\" + root + "\\active.json"},
      {"extended, dot dot", "\\\\?\\" + root + "\\versions\\..\\x.json"},
      {"extended, letter case", "\\\\?\\" + WindowsPath(Root().parent_path() / "BETA" / "active.json")},
      {"device", "\\\\.\\" + root + "\\active.json"},
      {"device, dot dot", "\\\\.\\" + root + "\\versions\\..\\active.json"},
  };
  for (const auto& c : cases) {
    for (const char* action : {"prepare", "launch"}) {
      SCOPED_TRACE(std::string(c.what) + " " + c.status + " " + action);
      const ProgramRun run = Run({"-action", action, "-sequence", "9", "-retry", "-status", c.status});
      EXPECT_EQ(run.exit_code, 2);
      EXPECT_EQ(run.err, "status file must not be inside the installation root\n");
      for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(ReadFile(Root() / names[i]), before[i]) << names[i];
    }
  }
}

using GameSide = WineUpdate;

// The Windows sample game drives its own update through the game library:
// prepare as its child with progress polled, the hand-over to launch, and the
// new game reporting ready, so the release commits. The updater lies beside
// the game as a game ships it, in a game folder whose name ends in a dot (the
// plain form of that path names another folder, which Windows would start
// instead, or nothing), and in one deep enough that its path is longer than
// MAX_PATH (260). Wine refuses both in their plain form, as Windows does, and
// starts them by their short (8.3) form; it keeps short names on every
// volume, so the extended form that a Windows volume without short names
// needs is used here by no start: only Windows shows that one.
TEST_F(GameSide, TheGameUpdatesItselfThroughTheGameLibraryFromAwkwardGameFolders) {
  std::string deep = "deep";
  for (int i = 0; i < 10; ++i) deep += "/" + std::string(24, static_cast<char>('a' + i));
  const struct {
    const char* what;
    fs::path folder;  // where the updater lies; empty: the build's own
  } cases[] = {
      {"beside the build", {}},
      {"game folder ending in a dot", temp_.path() / "Games" / "Quellstorm."},
      {"game folder past MAX_PATH", temp_.path() / deep / "Quellstorm"},
  };
  for (std::uint64_t sequence = 1; const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path updater = wine_->Program(kUpdater);
    if (!c.folder.empty()) {
      fs::create_directories(c.folder);
      updater = c.folder / "QuellstormUpdater.exe";
      fs::copy_file(wine_->Program(kUpdater), updater);
    }
    if (c.what == std::string_view("game folder past MAX_PATH")) {
      EXPECT_GT(WindowsPath(updater).size(), 260u);
    }
    service_->Publish(sequence);
    const fs::path scratch = temp_.path() / ("game-" + std::to_string(sequence));
    fs::create_directories(scratch);
    const ProgramRun game = WaitProgram(
        wine_->Start(Profile{WindowsPath(appdata_), WindowsPath(temp_directory_)}, wine_->Program(kSampleGame),
                     {"--updater=" + WindowsPath(updater), "--gateway=" + service_->gateway(),
                      "--current=" + std::to_string(sequence - 1)},
                     Environment({}), scratch));
    ASSERT_EQ(game.exit_code, 0) << game.err << game.out;
    EXPECT_NE(game.out.find("result ready " + std::to_string(sequence) + " "), std::string::npos) << game.out;
    EXPECT_TRUE(WaitFor([&] {
      record active;
      return readJSON(Root() / kActiveFile, active) && !active.Pending && active.Signed.data == service_->envelope();
    })) << "the handed-over launch committed release "
        << sequence;
    ++sequence;
  }
}

using AppDataPath = WineUpdate;

// Paths under AppData with characters outside the ANSI code page, with
// elements ending in a dot or a space (which a plain Windows path loses: the
// updater creates them as named, so it must open them under that name too),
// and deep enough that the unpacked files lie past MAX_PATH (260). Wine has
// no MAX_PATH limit of its own: only a real Windows shows whether the
// program's long-path awareness is honoured (with LongPathsEnabled set in
// the registry).
TEST_F(AppDataPath, AWholeCycleWorksUnderNonAsciiAwkwardAndLongAppDataPaths) {
  std::string deep = "deep";
  for (int i = 0; i < 8; ++i) deep += "/" + std::string(24, static_cast<char>('a' + i));
  const struct {
    const char* what;
    fs::path appdata;
  } cases[] = {
      {"non-ASCII", temp_.path() / "Sp\u00e9l \u0141\u00f3d\u017a \u65e5\u672c" / "AppData"},
      {"element ending in a dot", profile_ / "AppData." / "Roaming"},
      {"element ending in a space", profile_ / "AppData" / "Roaming "},
      {"long", temp_.path() / deep / "AppData"},
  };
  const auto first = service_->Publish(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.appdata);
    const ProgramRun prepare = Run({"-action", "prepare"}, {.appdata = c.appdata});
    ASSERT_EQ(prepare.exit_code, 0) << prepare.err;
    EXPECT_EQ(Status(), ReadyRecord(first, Root(c.appdata)));
    const fs::path pack = VersionDirectory(first, Root(c.appdata)) / "Quellstorm.pck";
    EXPECT_EQ(ReadFile(pack), "game data of release 1");
    if (c.what == std::string_view("long")) {
      EXPECT_GT(WindowsPath(pack).size(), 260u);
      // Wine starts no program stored past MAX_PATH, in the extended form or
      // the short (8.3) one the updater falls back to; only Windows shows the start.
      continue;
    }
    const ProgramRun launch = Run({"-action", "launch", "-sequence", "1"}, {.appdata = c.appdata});
    EXPECT_EQ(launch.exit_code, 0) << launch.err << Status();
    record active;
    ASSERT_TRUE(readJSON(Root(c.appdata) / kActiveFile, active));
    EXPECT_FALSE(active.Pending);
    EXPECT_GT(MarkedProcess(VersionDirectory(first, Root(c.appdata))), 0) << "the game's receipt named its process";
  }
}

// A relative AppData would put the root under the working directory, which
// differs between the game and the updater it starts: as if there were none.
TEST_F(AppDataPath, ARelativeAppDataEndsSilentlyWithOneAndCreatesNothing) {
  for (const char* appdata : {"AppData\\Roaming", "\\Users\\Zo\u00eb\\AppData", "Z:AppData", ".\\"}) {
    SCOPED_TRACE(appdata);
    const std::size_t run_number = static_cast<std::size_t>(runs_);
    const ProgramRun run = Run({"-action", "prepare"}, {.appdata_text = appdata});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(status_));
    // Only the captured standard streams are in the working directory.
    for (const auto& entry : fs::directory_iterator(temp_.path() / ("run-" + std::to_string(run_number)))) {
      EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    }
  }
}

using Certificates = WineUpdate;

// Wine accepts any certificate when the system store decides; with the CA
// file of SSL_CERT_FILE the certificate is checked for real.
TEST_F(Certificates, AServerThatCannotProveItIsTheGatewayIsAskedNothing) {
  const TestPki other_host({.names = "DNS:releases.other.invalid"});
  const TestPki untrusted;  // right name and dates, but a CA the updater does not know
  const struct {
    const char* what;
    const TestPki& pki;
    fs::path trusted;
  } cases[] = {
      {"certificate for another host", other_host, other_host.ca_bundle()},
      {"untrusted certificate authority", untrusted, TestPki::Shared().ca_bundle()},
  };
  service_->Publish(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpsServer impostor("localhost", c.pki);
    impostor.Route(ReleaseService::kManifestPath, Reply::Ok(service_->envelope()));
    const ProgramRun run =
        Run({"-action", "prepare"}, {.env = {"SSL_CERT_FILE=" + WindowsPath(c.trusted)}, .gateway = impostor.origin()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Status(), ErrorRecord("update service unavailable; try again"));
    EXPECT_EQ(impostor.Requests(), 0);
  }
}

}  // namespace
}  // namespace updater::testing
