/*
 * Runs Prepare against a local release service and checks its result, its progress reports and the
 * files it leaves under the root. Many tests first write the active, seen, failed or part record
 * by hand and then see how the next run settles that state. Others end a run midway, by cancelling
 * its context from the progress callback or by killing a child process that runs the prepare role.
 * The tests about free space mount a small tmpfs over the root and are skipped where that is not
 * possible.
 */
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/scope_guard.h"
#include "internal/releases/encode.h"
#include "internal/releases/envelope.h"
#include "internal/releases/keys.h"
#include "internal/releases/sha256.h"
#include "internal/store/layout.h"
#include "internal/store/record_file.h"
#include "internal/store/records.h"
#include "internal/updater/updater.h"
#include "tests/support/child_process.h"
#include "tests/support/https_server.h"
#include "tests/support/wait.h"
#include "tests/updater/installation.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseService;
using Prepare = testing::InstallationTest;
using testing::ReadFile;
using testing::Report;
using testing::WriteFile;

TEST_F(Prepare, InstallsTheNewestReleaseBesideTheRunningOneAndReportsEachStep) {
  const auto manifest = service_->Publish(1);
  auto result = Run(0);
  ASSERT_TRUE(result) << result.error().message();

  // The directory name is the sequence, a dash and the first 16 hex digits of the archive's hash,
  // so for sequence 1 it is 18 characters long.
  const fs::path target = updater_.Root / kVersionsDirectory / ("1-" + manifest.SHA256.substr(0, 16));
  EXPECT_EQ(*result, (Result{.State = "ready",
                             .Directory = target.string(),
                             .Sequence = 1,
                             .Build = manifest.Build,
                             .Entrypoint = "Quellstorm.exe"}));
  EXPECT_TRUE(fs::is_regular_file(target / "Quellstorm.exe"));
  // The envelope is stored byte for byte as it was served, signature included, and not encoded
  // anew.
  EXPECT_EQ(ReadFile(target / kReleaseManifestFile), service_->envelope());
  EXPECT_EQ(fs::status(target / kReleaseManifestFile).permissions(), fs::perms(0600));
  EXPECT_EQ(Versions(), std::vector<std::string>{target.filename().string()}) << "no staging directory stays";

  // Installing already makes the release the active one on record, but Pending stays true until a
  // launch commits it.
  EXPECT_EQ(ReadFile(updater_.Root / kActiveFile),
            releases::Encode(record{.Signed = {service_->envelope()}, .Pending = true}));
  // The hash here covers the signed envelope, not the archive. This lets a later run notice other
  // metadata under the same sequence.
  EXPECT_EQ(ReadFile(updater_.Root / kSeenFile),
            releases::Encode(seenRecord{.Sequence = 1, .Hash = releases::Sha256Hex(service_->envelope())}));

  const std::int64_t size = manifest.Size;
  // An ASSERT, because the indexes below need the reports to exist: checking, at least two of
  // downloading, verifying and installing make five.
  ASSERT_GE(reports_.size(), 5u);
  EXPECT_EQ(reports_.front(), (Report{"checking", 0, 0}));
  EXPECT_EQ(reports_[1], (Report{"downloading", 0, size}));
  EXPECT_EQ(reports_[2].state, "downloading");
  EXPECT_GT(reports_[2].done, 0);
  // Verifying counts unpacked bytes, while downloading and installing count bytes of the archive,
  // so the totals differ between the steps.
  EXPECT_EQ(reports_[reports_.size() - 2], (Report{"verifying", manifest.UnpackedSize, manifest.UnpackedSize}));
  EXPECT_EQ(reports_.back(), (Report{"installing", size, size}));
}

TEST_F(Prepare, OffersAnInstalledNewerReleaseWithoutAskingTheService) {
  service_->Publish(1);
  ASSERT_TRUE(Run(0));
  // What killed runs leave behind.
  const fs::path leftovers[] = {
      updater_.Root / kVersionsDirectory / ".incomplete-42" / "payload",
      updater_.Root / kRunsDirectory / "launch-7" / "receipt.json",
      updater_.Root / ".record-1234",
  };
  for (const fs::path& leftover : leftovers) {
    fs::create_directories(leftover.parent_path());
    WriteFile(leftover, "left");
  }
  // Taken after the first install, so an equal count later shows that the second run did not fetch
  // the manifest.
  const int requests = ManifestRequests();

  auto result = Run(0);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->State, "ready");
  EXPECT_EQ(result->Sequence, 1u);
  // Not even "checking" is reported, since the answer comes from the installed release alone.
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(ManifestRequests(), requests);
  EXPECT_FALSE(fs::exists(updater_.Root / kVersionsDirectory / ".incomplete-42")) << "leftovers are removed first";
  EXPECT_FALSE(fs::exists(updater_.Root / kRunsDirectory / "launch-7"));
  EXPECT_FALSE(fs::exists(updater_.Root / ".record-1234"));
  EXPECT_TRUE(fs::exists(updater_.Root / kActiveFile));
}

TEST_F(Prepare, TheRunningSequenceIsCurrentAndIsNotDownloaded) {
  service_->Publish(3);
  auto result = Run(3);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (Result{.State = "current", .Sequence = 3}));
  // Nothing is unpacked for a release that already runs, yet the answer of the service is still
  // recorded as seen.
  EXPECT_FALSE(fs::exists(updater_.Root / kVersionsDirectory));
  seenRecord seen;
  ASSERT_TRUE(readJSON(updater_.Root / kSeenFile, seen));
  EXPECT_EQ(seen.Sequence, 3u);
}

TEST_F(Prepare, RefusesWhatTheRecordsSayItMustNot) {
  service_->Publish(2);
  EXPECT_EQ(Run(5).error().message(), "release service is older than this installation");
  seenRecord seen;
  ASSERT_TRUE(readJSON(updater_.Root / kSeenFile, seen));
  EXPECT_EQ(seen.Sequence, 2u) << "the answer was seen all the same";

  // The hash is kept and only the sequence is raised, so the refusal rests on the order alone: 2
  // is offered after 3 was seen.
  ASSERT_TRUE(atomicJSON(updater_.Root / kSeenFile, seenRecord{.Sequence = 3, .Hash = seen.Hash}));
  EXPECT_EQ(Run(0).error().message(), "stale or inconsistent release metadata") << "a lower sequence";
  ASSERT_TRUE(atomicJSON(updater_.Root / kSeenFile, seenRecord{.Sequence = 2, .Hash = std::string(64, 'a')}));
  EXPECT_EQ(Run(0).error().message(), "stale or inconsistent release metadata") << "same sequence, other bytes";

  // The altered seen record has to go first, or the run would still be refused as stale and never
  // show the effect of the failed record.
  ASSERT_TRUE(fs::remove(updater_.Root / kSeenFile));
  // The hash matches no release, and the run is refused all the same: the sequence is enough to
  // recognise a failed release.
  ASSERT_TRUE(atomicJSON(updater_.Root / kFailedFile, seenRecord{.Sequence = 2, .Hash = "whatever"}));
  EXPECT_EQ(Run(0).error().message(), "this release did not launch successfully; retry or use the installed game");
  ASSERT_TRUE(fs::remove(updater_.Root / kFailedFile));
  EXPECT_TRUE(Run(0)) << "the same envelope again passes once the failure is forgotten";
}

TEST_F(Prepare, RefusesAReleaseForAnotherPlatform) {
  // Signed with the key the updater trusts, so the signature holds and the platform is what gets
  // refused.
  service_->ServeEnvelope(testing::SignedManifest(key_, testing::ValidManifest(releases::kMacPlatform, 1)));
  EXPECT_EQ(Run(0).error().message(), "release is for another platform");
}

TEST_F(Prepare, AnArchiveThatDoesNotMatchItsManifestInstallsNothing) {
  auto manifest = service_->Publish(1);
  manifest.SHA256 = std::string(64, '0');
  // The changed manifest is signed again; otherwise the signature would fail before the archive
  // was ever compared with it.
  service_->ServeEnvelope(testing::SignedManifest(key_, manifest));
  EXPECT_EQ(Run(0).error().message(), "release hash or length mismatch; current game was kept");
  // Versions throws when its directory is missing, so an empty list also shows that the run got as
  // far as creating it.
  EXPECT_TRUE(Versions().empty());
  EXPECT_FALSE(fs::exists(updater_.Root / kActiveFile));
}

TEST_F(Prepare, CancellingDuringTheDownloadLeavesNoStagingDirectory) {
  auto manifest = service_->Publish(1);
  // The reply promises the full archive but sends single bytes with pauses of 50 ms. Its 4096
  // bytes would take more than 200 seconds, so the download cannot end before the cancellation.
  auto reply = testing::Reply::Ok(std::string(4096, 'x'));
  reply.declared_length = manifest.Size;
  reply.piece = 1;
  reply.pause = std::chrono::milliseconds(50);
  // Routes are paths, so the gateway's prefix is cut off the archive's URL.
  service_->server().Route(manifest.URL.substr(service_->gateway().size()), reply);

  // Cancelled once the first bytes of the archive have arrived.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto result = updater_.Prepare(ctx, 0, [cancel = cancel](std::string_view state, std::int64_t done, std::int64_t) {
    if (state == "downloading" && done > 0) cancel();
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context canceled");
  EXPECT_TRUE(Versions().empty());
}

// The bytes this thread has read through system calls so far.
std::int64_t ThreadBytesRead() {
  std::ifstream io("/proc/thread-self/io");
  std::string name;
  std::int64_t value = -1;
  while (io >> name >> value) {
    // The rchar count includes reads answered from the page cache, so it shows hashing even when
    // no disk is touched. If the file cannot be read, the result is -1.
    if (name == "rchar:") return value;
  }
  return -1;
}

// A part kept from an earlier run is hashed again before the download goes
// on; a cancellation then ends the run without reading the whole part and
// without a request, and the part stays for the next run.
TEST_F(Prepare, ACancellationWhileAKeptPartIsHashedEndsTheRunAndKeepsThePart) {
  auto manifest = service_->Publish(1);
  // 256 MiB in the manifest makes the kept half 128 MiB, large enough for a hash that stops early
  // to stand out clearly from one that reads to the end.
  manifest.Size = std::int64_t{256} << 20;
  service_->ServeEnvelope(testing::SignedManifest(key_, manifest));
  const std::int64_t kept = manifest.Size / 2;
  const fs::path downloads = updater_.Root / kDownloadsDirectory;
  fs::create_directories(downloads);
  const fs::path part = downloads / (manifest.SHA256 + kPartSuffix);
  WriteFile(part, "");
  // Extends the empty file with zeros without writing 128 MiB. The content need not fit the hash,
  // because the run ends before the archive is complete.
  fs::resize_file(part, static_cast<std::uintmax_t>(kept));
  const PartRecord record{.SHA256 = manifest.SHA256, .Size = manifest.Size, .Length = kept};
  ASSERT_TRUE(atomicJSON(downloads / kPartRecordFile, record));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<Report> reports;
  std::int64_t read_before = -1;
  auto result =
      updater_.Prepare(ctx, 0, [&, cancel = cancel](std::string_view state, std::int64_t done, std::int64_t total) {
        reports.push_back({std::string(state), done, total});
        if (state == "downloading") {
          // The counter belongs to one thread, so the difference taken after the run is meaningful
          // only while callback and hashing run on the thread that called Prepare.
          read_before = ThreadBytesRead();
          cancel();
        }
      });
  const std::int64_t read = ThreadBytesRead() - read_before;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context canceled");
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[1], (Report{"downloading", 0, manifest.Size})) << "the part counts once hashed again";
  // A quarter of the part is 32 MiB, which leaves room for blocks already being read when the
  // cancellation came.
  EXPECT_LT(reports.back().done, kept / 4) << "the hash stopped at the cancellation";
  if (read_before >= 0) {
    EXPECT_LT(read, kept / 4) << "the hash stopped at the cancellation";
  }
  EXPECT_EQ(service_->server().Requests(testing::ReleaseService::ArchiveRoute(1)), 0);
  PartRecord after;
  ASSERT_TRUE(readJSON(downloads / kPartRecordFile, after));
  EXPECT_EQ(after, record);
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(part)), kept);
}

TEST_F(Prepare, SettlesAnInterruptedLaunchByTheSequenceThatRuns) {
  service_->Publish(1);
  ASSERT_TRUE(Run(0));
  const std::string first = service_->envelope();
  const auto second = service_->Publish(2);
  ASSERT_TRUE(Run(1));
  // Run left release 2 pending with release 1 as the previous one. Setting Attempted by hand gives
  // the record an updater leaves when it ends in the middle of a launch.
  record attempted = Active();
  attempted.Attempted = true;

  // The caller runs the attempted release: the launch reached the player.
  ASSERT_TRUE(atomicJSON(updater_.Root / kActiveFile, attempted));
  ASSERT_TRUE(Run(2));
  EXPECT_EQ(Active(), (record{.Signed = {service_->envelope()}, .Previous = {first}}));
  EXPECT_FALSE(fs::exists(updater_.Root / kFailedFile));

  // The caller still runs the old release: roll back and remember the failure.
  ASSERT_TRUE(atomicJSON(updater_.Root / kActiveFile, attempted));
  // The run rolls back first and then asks the service, which still offers release 2. The failure
  // just recorded refuses it, hence an error and not a plain success.
  EXPECT_EQ(Run(1).error().message(), "this release did not launch successfully; retry or use the installed game");
  EXPECT_EQ(Active(), (record{.Signed = {first}}));
  seenRecord failed;
  ASSERT_TRUE(readJSON(updater_.Root / kFailedFile, failed));
  EXPECT_EQ(failed.Sequence, 2u);
  // The failed record carries the archive's hash, unlike the seen record, which carries that of
  // the envelope.
  EXPECT_EQ(failed.Hash, second.SHA256);
}

// A commit that failed after the game's receipt can leave the release both
// attempted and recorded as failed. Its game, running it now, settles it as
// committed: the failed record of that release goes, any other one stays.
TEST_F(Prepare, SettlingALaunchAsCommittedForgetsOnlyThatReleasesFailure) {
  const auto first = service_->Publish(1);
  ASSERT_TRUE(Run(0));
  const auto second = service_->Publish(2);
  ASSERT_TRUE(Run(1));
  record attempted = Active();
  attempted.Attempted = true;

  const struct {
    seenRecord failed;
    bool kept;
  } cases[] = {
      {{.Sequence = 2, .Hash = second.SHA256}, false},
      {{.Sequence = 1, .Hash = first.SHA256}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failed.Sequence);
    // Settling rewrites the active record, so each case has to start from the attempted one again.
    ASSERT_TRUE(atomicJSON(updater_.Root / kActiveFile, attempted));
    ASSERT_TRUE(atomicJSON(updater_.Root / kFailedFile, c.failed));
    auto settled = Run(2);
    ASSERT_TRUE(settled) << settled.error().message();
    EXPECT_EQ(settled->State, "current");
    EXPECT_FALSE(Active().Pending);
    EXPECT_FALSE(Active().Attempted);
    EXPECT_EQ(fs::exists(updater_.Root / kFailedFile), c.kept);
  }
}

TEST_F(Prepare, ReinstallsNothingWhenTheFetchedReleaseIsAlreadyActive) {
  const auto manifest = service_->Publish(1);
  auto installed = Run(0);
  ASSERT_TRUE(installed);
  // Active refuses the release now, so the early answer does not apply.
  const fs::path pack = fs::path(installed->Directory) / "Quellstorm.pck";
  ASSERT_TRUE(fs::remove(fs::path(installed->Directory) / "Quellstorm.exe"));

  auto again = Run(0);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *installed);
  // The removed file serves as a marker: unpacking the release again would have brought it back.
  EXPECT_FALSE(fs::exists(fs::path(installed->Directory) / "Quellstorm.exe")) << "the directory is not replaced";
  EXPECT_TRUE(fs::exists(pack));
  EXPECT_EQ(Versions().size(), 1u);
}

// The archive, its unpacked files and a 16 MiB reserve must fit before
// anything is downloaded; a small file system of its own shows the refusal.
TEST_F(Prepare, RefusesARunWithoutRoomForTheArchiveItsFilesAndAReserve) {
  fs::create_directories(updater_.Root);
  // The volume is as large as the reserve alone, so no archive can fit. Without root rights the
  // mount is not even tried.
  if (geteuid() != 0 || mount("tmpfs", updater_.Root.c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "mounting a small file system needs root";
  }
  service_->Publish(1);
  auto result = Run(0);
  // Looked up before unmounting, because afterwards the path shows the directory beneath the
  // mount, where the run wrote nothing.
  EXPECT_FALSE(fs::exists(updater_.Root / kVersionsDirectory)) << "nothing was downloaded";
  // Unmounted before the assertions, since a failing ASSERT would return with the file system
  // still mounted over the test's directory.
  umount2(updater_.Root.c_str(), MNT_DETACH);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "not enough free space; current game was kept");
}

// "prepare ROOT GATEWAY CA KEYS": a prepare over an empty root, in a process
// of its own that a test can kill.
const bool kPrepareRole = testing::RegisterChildRole("prepare", [](const std::vector<std::string>& args) {
  auto keys = releases::ParseKeys(args.at(3));
  if (!keys) return 2;
  const Updater u{.Root = args.at(0),
                  .Gateway = args.at(1),
                  .Platform = releases::kWindowsPlatform,
                  .Keys = *keys,
                  .Client = Client{.ca_bundle = args.at(2)}};
  // The exit code is 0 for an installed or current release, 1 for a failed run and 2 for keys that
  // do not parse. No progress callback is passed.
  return u.Prepare(Context::Background(), 0, nullptr) ? 0 : 1;
});

// How many bytes of the archive the kept part's record counts: 0 for none.
std::int64_t Counted(const fs::path& root) {
  PartRecord kept;
  return readJSON(root / kDownloadsDirectory / kPartRecordFile, kept) ? kept.Length : 0;
}

// SIGKILL gives the program no chance to count what it received: the count
// must already move while the archive arrives, and the next run asks for
// the rest only.
TEST_F(Prepare, APrepareKilledDuringTheDownloadIsFollowedByOneThatAsksForTheRest) {
  // Replaces the service from SetUp by one with a 4 MiB pack, so that the archive spans enough
  // pieces. The gateway and CA belong to the service and must be read again.
  service_ = std::make_unique<ReleaseService>(dir() / "service", key_,
                                              testing::ReleaseServiceOptions{.pack_size = std::int64_t{4} << 20});
  updater_.Gateway = service_->gateway();
  updater_.Client = Client{.ca_bundle = service_->ca_bundle()};
  const auto manifest = service_->Publish(1);
  const std::string route = ReleaseService::ArchiveRoute(1);
  const std::string archive = ReadFile(service_->Archive(1));
  // The body stops before its eighth piece until the process is gone.
  testing::PieceGate gate(8);
  // With pieces of 256 KiB and a stop before the eighth, at most seven arrive, which is 1.75 MiB.
  // The 1 MiB waited for below is therefore reached while the download is still open.
  service_->server().Route(route, testing::Reply{.body = archive, .piece = 256 << 10, .before_piece = gate.Hook()});

  auto child = testing::ChildProcess::Run(
      "prepare", {updater_.Root.string(), updater_.Gateway, service_->ca_bundle().string(), key_.KeySetJSON()});
  ASSERT_TRUE(testing::WaitFor([&] { return Counted(updater_.Root) >= std::int64_t{1} << 20; }))
      << "nothing was counted while the archive arrived";
  child.Kill();
  EXPECT_EQ(child.Wait().signal, SIGKILL);
  // Opened only once the child has been reaped, so no further piece can reach it or its record.
  gate.Open();
  // Read again after the kill, because the count may have grown since the wait ended.
  const std::int64_t counted = Counted(updater_.Root);
  EXPECT_LE(counted, std::int64_t{7} * (256 << 10));

  service_->server().Route(route, testing::Reply::File(archive));
  auto result = Run(0);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Sequence, 1u);
  // The killed run asked without a range and the second one from the counted byte on; with exactly
  // 1 MiB counted that would be "bytes=1048576-".
  EXPECT_EQ(service_->server().Ranges(route), (std::vector<std::string>{"", "bytes=" + std::to_string(counted) + "-"}));
  EXPECT_EQ(ReadFile(fs::path(result->Directory) / kReleaseManifestFile), service_->envelope());
  EXPECT_FALSE(fs::exists(updater_.Root / kDownloadsDirectory / (manifest.SHA256 + kPartSuffix)));
}

// A kept part is on the volume already: the room needed counts only the
// rest of the archive. A small file system of its own shows it.
TEST_F(Prepare, TheRoomNeededCountsOnlyWhatIsStillToComeOfTheArchive) {
  fs::create_directories(updater_.Root);
  if (geteuid() != 0 || mount("tmpfs", updater_.Root.c_str(), "tmpfs", 0, "size=96m") != 0) {
    GTEST_SKIP() << "mounting a small file system needs root";
  }
  // A guard, because the ASSERTs in the loop can leave the test early and the mount must go in
  // that case too.
  ScopeGuard unmount([&] { umount2(updater_.Root.c_str(), MNT_DETACH); });
  const fs::path downloads = updater_.Root / kDownloadsDirectory;
  const std::int64_t kept = std::int64_t{48} << 20;
  // The first case tells the two ways of counting apart: the whole archive and the reserve would
  // need 64 + 16 = 80 MiB and be refused, while the rest needs 16 + 16 = 32 MiB of the 48 free,
  // plus the unpacked files.
  const struct {
    std::int64_t size;
    const char* message;
  } cases[] = {
      // 48 MiB free once the part is written: 16 MiB to come and the reserve fit.
      {std::int64_t{64} << 20, "context canceled"},
      // 56 MiB to come and the reserve do not.
      {std::int64_t{104} << 20, "not enough free space; current game was kept"},
  };
  std::uint64_t sequence = 1;
  for (const auto& c : cases) {
    // Each case takes a new sequence, because the envelope differs and the seen record of the case
    // before would refuse another envelope under the same number.
    auto manifest = service_->Publish(sequence++);
    manifest.Size = c.size;
    service_->ServeEnvelope(testing::SignedManifest(key_, manifest));
    // The part of the case before has to go: two parts of 48 MiB would fill the whole 96 MiB
    // volume.
    fs::remove_all(downloads);
    fs::create_directories(downloads);
    // Written out in full and not just extended, since the part has to take up real space on the
    // volume.
    WriteFile(downloads / (manifest.SHA256 + kPartSuffix), std::string(static_cast<std::size_t>(kept), 'x'));
    ASSERT_TRUE(atomicJSON(downloads / kPartRecordFile,
                           PartRecord{.SHA256 = manifest.SHA256, .Size = manifest.Size, .Length = kept}));
    // Cancelled before the part is hashed: the check of the room runs all the same.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto result = updater_.Prepare(ctx, 0, [cancel = cancel](std::string_view state, std::int64_t, std::int64_t) {
      if (state == "downloading") cancel();
    });
    ASSERT_FALSE(result);
    // In the first case "context canceled" is the good outcome: the run got past the check of the
    // room and was ended only by the cancellation.
    EXPECT_EQ(result.error().message(), c.message) << c.size;
  }
}

}  // namespace
}  // namespace updater
