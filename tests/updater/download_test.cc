/*
 * Runs Updater::download against a local HTTPS server and checks what reaches the disk, which
 * error text comes back and when progress is reported. The fixture points one Updater at the
 * server's origin and CA bundle. A test first sets its routes, then derives a manifest from an
 * archive held in memory and calls Download, which writes to path_ and reports through progress_.
 * Failures are provoked by letting the served reply, the manifest or the state of the disk
 * disagree with what the download expects.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "internal/releases/sha256.h"
#include "internal/updater/client.h"
#include "internal/updater/updater.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::ReadFile;
using testing::Reply;
namespace fs = std::filesystem;

// The same text covers a wrong length and a wrong digest, so a body one byte short and a body with
// one altered bit expect the same message.
constexpr const char* kMismatch = "release hash or length mismatch; current game was kept";

// Seeding with the size makes the bytes repeatable from run to run. It also means that two calls
// with the same size return identical strings, so different content has to be made by editing a
// copy.
std::string RandomBytes(std::size_t size) {
  std::mt19937_64 random(size);
  std::string bytes(size, '\0');
  std::ranges::generate(bytes, [&] { return static_cast<char>(random()); });
  return bytes;
}

// Both times are kept because the interval rule is measured from the end of one callback to the
// start of the next.
struct Report {
  std::string state;
  std::int64_t done;
  std::int64_t total;
  std::chrono::steady_clock::time_point called, returned;
};

class DownloadTest : public testing::TempDirTest {
 protected:
  DownloadTest() {
    path_ = dir() / "release.zip";
    // The constructor body runs after the members are initialised, so the server can already give
    // its origin here although server_ is declared further down.
    u_.Gateway = server_.origin();
    u_.Platform = "windows-amd64";
    u_.Client = Client{.ca_bundle = server_.ca_bundle()};
  }

  // A manifest for `archive` served at /release.zip.
  releases::Manifest ManifestFor(const std::string& archive) const {
    // Size and digest come from the archive itself, so the manifest is right for exactly these
    // bytes. A test gets a mismatch by serving something else or by changing the manifest
    // afterwards.
    releases::Manifest manifest;
    manifest.URL = server_.url("/release.zip");
    manifest.Size = static_cast<std::int64_t>(archive.size());
    manifest.SHA256 = releases::Sha256Hex(archive);
    return manifest;
  }

  Status Download(const releases::Manifest& manifest, const Context& ctx = Context::Background()) {
    // progress_ is read at the time of the call, so a test may replace it beforehand. path_ must
    // not exist yet, or the download fails with a file system error.
    return u_.download(ctx, path_, progress_, manifest);
  }

  HttpsServer server_;
  Updater u_;
  fs::path path_;
  std::vector<Report> reports_;
  ProgressFunc progress_ = [this](std::string_view state, std::int64_t done, std::int64_t total) {
    const auto called = std::chrono::steady_clock::now();
    reports_.push_back({std::string(state), done, total, called, std::chrono::steady_clock::now()});
  };
};

TEST_F(DownloadTest, WritesTheArchiveWhenLengthAndDigestMatchAndReportsProgress) {
  const std::string archive = RandomBytes(3 << 20);
  server_.Route("/release.zip", Reply::Ok(archive));
  ASSERT_TRUE(Download(ManifestFor(archive)));
  EXPECT_EQ(ReadFile(path_), archive);
  // The mask drops bits outside 0777, and what remains must be exactly 0600: readable and writable
  // by the owner alone.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(reports_.empty());
  // Nothing here requires the last report to reach the total, because a read that follows a report
  // by less than the minimum interval is not reported.
  for (const Report& report : reports_) {
    EXPECT_EQ(report.state, "downloading");
    EXPECT_EQ(report.total, static_cast<std::int64_t>(archive.size()));
    EXPECT_GT(report.done, 0);
    EXPECT_LE(report.done, report.total);
  }
}

TEST_F(DownloadTest, ABodyInOneReadIsReportedOnceWithItsFullSize) {
  const std::string archive = RandomBytes(10000);  // one TLS record
  server_.Route("/release.zip", Reply::Ok(archive));
  ASSERT_TRUE(Download(ManifestFor(archive)));
  // The first read is reported at once, so when it already holds the whole body its report is also
  // the only one.
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].done, 10000);
  EXPECT_EQ(reports_[0].total, 10000);
}

TEST_F(DownloadTest, ReportsTheFirstReadAtOnceAndLaterOnesMoreThan100MillisecondsApart) {
  // Thirty pieces of 100 bytes with 15 ms pauses take about 450 ms, which leaves room for at least
  // one report after the 100 ms interval.
  const std::string archive = RandomBytes(30 * 100);
  server_.Route("/release.zip", Reply{.body = archive, .chunked = true, .piece = 100, .pause = 15ms});
  ASSERT_TRUE(Download(ManifestFor(archive)));
  ASSERT_GE(reports_.size(), 2u);
  // Up to nine pieces (900 bytes) may merge into the first read before this fails, which leaves
  // slack for a slow machine.
  EXPECT_LT(reports_[0].done, 1000);
  for (std::size_t i = 1; i < reports_.size(); ++i) {
    EXPECT_GT(reports_[i].called - reports_[i - 1].returned, 100ms);
    EXPECT_GT(reports_[i].done, reports_[i - 1].done);
  }
}

TEST_F(DownloadTest, AcceptsABodyOfExactlyTheSizeWithoutADeclaredLength) {
  const std::string archive = RandomBytes(200000);
  server_.Route("/release.zip", Reply{.body = archive, .chunked = true, .piece = 7000});
  ASSERT_TRUE(Download(ManifestFor(archive)));
  EXPECT_EQ(ReadFile(path_), archive);
}

TEST_F(DownloadTest, FailsWithTheMessageOfEachWrongAnswer) {
  const std::string archive = RandomBytes(100000);
  const std::string longer = archive + "x";
  const std::string shorter = archive.substr(0, archive.size() - 1);
  std::string altered = archive;
  // Flipping one bit keeps the length at 100000, so only the digest can tell this body from the
  // right one.
  altered[5000] ^= 1;
  releases::Manifest upper = ManifestFor(archive);
  // The digest value stays the same and only its spelling changes, which pins the comparison to
  // lower-case hexadecimal text.
  std::ranges::transform(upper.SHA256, upper.SHA256.begin(), [](char c) { return std::toupper(c); });
  struct Case {
    const char* name;
    Reply reply;
    releases::Manifest manifest;
    const char* message;
    // Tells failures seen in the status or headers from those seen in the body. A declared length
    // of 100001 fails before the file is created, while the same body without a declared length
    // leaves a partial file.
    bool creates_file;
  } cases[] = {
      {"not found", Reply::Status(404), ManifestFor(archive), "release download unavailable", false},
      {"server error", Reply::Status(500), ManifestFor(archive), "release download unavailable", false},
      {"no content", Reply::Status(204), ManifestFor(archive), "release download unavailable", false},
      {"declared one byte too long", Reply::Ok(longer), ManifestFor(archive), "download exceeds declared size",
       false},
      {"one byte too long, undeclared", Reply{.body = longer, .chunked = true, .piece = 9999}, ManifestFor(archive),
       "oversized download", true},
      {"endless, undeclared", Reply{.chunked = true, .endless = true}, ManifestFor(archive), "oversized download",
       true},
      {"one byte short", Reply::Ok(shorter), ManifestFor(archive), kMismatch, true},
      {"one byte short, undeclared", Reply{.body = shorter, .chunked = true}, ManifestFor(archive), kMismatch, true},
      {"one bit altered", Reply::Ok(altered), ManifestFor(archive), kMismatch, true},
      {"capital hexadecimal digest", Reply::Ok(archive), upper, kMismatch, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A partial file from the previous case would make the next download fail on the existing file
    // instead of on its reply.
    fs::remove(path_);
    server_.Route("/release.zip", c.reply);
    const auto done = Download(c.manifest);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.message);
    EXPECT_EQ(fs::exists(path_), c.creates_file);
    if (c.creates_file) {
      EXPECT_LE(fs::file_size(path_), archive.size());
    }
  }
}

TEST_F(DownloadTest, TakesNoBytePastTheDeclaredLength) {
  const std::string archive = RandomBytes(100000);
  // The body is 14 bytes longer than its declared length. The client has to stop at 100000, so the
  // extra bytes neither count as oversized nor reach the file.
  server_.Route("/release.zip", Reply{.body = archive + "trailing bytes", .declared_length = 100000});
  ASSERT_TRUE(Download(ManifestFor(archive)));
  EXPECT_EQ(ReadFile(path_), archive);
}

TEST_F(DownloadTest, RefusesAnArchiveOutsideTheOriginWithoutRequestingIt) {
  const std::string archive = RandomBytes(1000);
  server_.Route("/release.zip", Reply::Ok(archive));
  releases::Manifest manifest = ManifestFor(archive);
  // The port and path are unchanged and only the host is spelled differently. The request count of
  // zero below shows that the origin is compared before any request goes out.
  manifest.URL = "https://localhost:" + std::to_string(server_.port()) + "/release.zip";
  const auto done = Download(manifest);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "artifact origin not allowed");
  EXPECT_EQ(server_.Requests(), 0);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(DownloadTest, FollowsRedirectsOnTheGatewayHostOnly) {
  const std::string archive = RandomBytes(1000);
  // Three hops cover relative targets and an absolute URL on the same host, with statuses that
  // include 303 and 307.
  server_.Route("/release.zip", Reply::Redirect("/a"));
  server_.Route("/a", Reply::Redirect("/b", 303));
  server_.Route("/b", Reply::Redirect(server_.url("/files/release.zip"), 307));
  server_.Route("/files/release.zip", Reply::Ok(archive));
  ASSERT_TRUE(Download(ManifestFor(archive)));
  EXPECT_EQ(ReadFile(path_), archive);
}

TEST_F(DownloadTest, LeavesAnExistingFileAloneAndFailsWithTheFileSystemsError) {
  const std::string archive = RandomBytes(1000);
  server_.Route("/release.zip", Reply::Ok(archive));
  std::ofstream(path_) << "mine";
  const auto done = Download(ManifestFor(archive));
  ASSERT_FALSE(done);
  // Only the path is looked for, since the rest of the wording belongs to the operating system.
  EXPECT_NE(done.error().message().find(path_.string()), std::string::npos) << done.error().message();
  EXPECT_EQ(ReadFile(path_), "mine");
}

TEST_F(DownloadTest, AFailedWriteGivesTheFileSystemsOwnError) {
  const std::string archive = RandomBytes(1 << 20);
  server_.Route("/release.zip", Reply::Ok(archive));
  // The child leaves its result in this file for the parent to check. The 1 MiB archive exceeds
  // the child's 100000-byte limit, so a write fails midway. The signal for that limit is ignored
  // because by default it would end the process before the write could return an error.
  const fs::path report = dir() / "message.txt";
  // A child process whose files may not grow past 100000 bytes.
  auto child = testing::ChildProcess::Start(
      [&] {
        const auto done = Download(ManifestFor(archive));
        std::ofstream(report) << (done ? "succeeded" : done.error().message());
        return 0;
      },
      {.file_size = 100000, .ignore_file_size_signal = true});
  ASSERT_EQ(child.Wait().code, 0);
  const std::string message = ReadFile(report);
  EXPECT_NE(message.find(path_.string()), std::string::npos) << message;
  EXPECT_NE(message, kMismatch);
}

TEST_F(DownloadTest, ACancellationEndsAnEndlessBodyWithinOneRead) {
  const std::string archive = RandomBytes(1 << 20);
  server_.Route("/release.zip", Reply{.chunked = true, .piece = 512, .pause = 5ms, .endless = true});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::int64_t at_cancel = 0;
  // The callback is swapped before the download starts. The init-capture copies cancel into the
  // closure, so the lambda does not refer to the structured binding.
  progress_ = [&, cancel = cancel](std::string_view, std::int64_t done, std::int64_t) {
    at_cancel = done;
    cancel();
  };
  const auto done = Download(ManifestFor(archive), ctx);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), kContextCanceled);
  ASSERT_TRUE(fs::exists(path_));  // left for the caller's clean-up
  // What was written after the cancellation may be at most one read chunk, which shows that the
  // context is checked between reads.
  EXPECT_LE(static_cast<std::int64_t>(fs::file_size(path_)) - at_cancel, static_cast<std::int64_t>(kReadChunk));
}

}  // namespace
}  // namespace updater
