/*
 * Runs the updater's archive download against a local HTTPS server and checks what it leaves
 * behind: the file at the target path, the part and record in the downloads directory, the
 * progress reports and the requests the server saw. A test routes a reply, may plant a kept part
 * first, then downloads with a manifest computed from the intended archive. The downloads
 * directory is what carries over from one download to the next, so resuming is tested by calling
 * the download twice or by planting its files. The server's log of Range headers then tells
 * whether a run resumed or started over, with an empty string for a request without a range.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/releases/sha256.h"
#include "internal/service/client.h"
#include "internal/service/part.h"
#include "internal/store/layout.h"
#include "internal/store/record_file.h"
#include "internal/store/records.h"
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
using testing::WriteFile;
namespace fs = std::filesystem;

// Compared by its exact text, both where this error is expected and where another one must come
// through instead.
constexpr const char* kMismatch = "release hash or length mismatch; current game was kept";

// The size is also the seed, so a given size yields the same bytes on every run and a failure can
// be repeated. Two archives of one size are therefore identical; a test that needs a different
// archive appends to or alters this one.
std::string RandomBytes(std::size_t size) {
  std::mt19937_64 random(size);
  std::string bytes(size, '\0');
  std::ranges::generate(bytes, [&] { return static_cast<char>(random()); });
  return bytes;
}

// "download ROOT GATEWAY CA URL SIZE SHA256 PATH REPORT": downloads URL to PATH
// as the fixture does and writes "succeeded" or the error's message to REPORT.
const bool kDownloadRole = testing::RegisterChildRole("download", [](const std::vector<std::string>& args) {
  Updater u;
  u.Root = args.at(0);
  u.Gateway = args.at(1);
  u.Platform = "windows-amd64";
  u.Client = Client{.ca_bundle = args.at(2)};
  releases::Manifest manifest;
  manifest.URL = args.at(3);
  manifest.Size = std::stoll(args.at(4));
  manifest.SHA256 = args.at(5);
  ArchivePart part = ArchivePart::Find(u.Root, manifest);
  const auto done = u.Service().download(Context::Background(), part, args.at(6), nullptr, manifest);
  // The stream is a temporary that closes at the end of the statement, so the report is complete
  // on disk before the role returns.
  std::ofstream(args.at(7)) << (done ? "succeeded" : done.error().message());
  // The exit code is 0 even when the download failed. It only shows that the child got this far;
  // the outcome is in the report.
  return 0;
});

// One call of the progress function, with the clock read on entry and again after the state was
// copied, so that the pause between two calls can be measured from the end of one to the start of
// the next.
struct Report {
  std::string state;
  std::int64_t done;
  std::int64_t total;
  std::chrono::steady_clock::time_point called, returned;
};

// Holds one server and one updater whose gateway is that server. The archive's target path lies
// beside the updater's root, not in it, so the downloads directory can be wiped or replaced
// without touching a finished archive.
class DownloadTest : public testing::TempDirTest {
 protected:
  // The members are built before this body runs, so the server can already give its origin and CA
  // bundle here. The root directory is only named, not created; tests that plant files in it
  // create it first.
  DownloadTest() {
    path_ = dir() / "release.zip";
    u_.Root = dir() / "root";
    u_.Gateway = server_.origin();
    u_.Platform = "windows-amd64";
    u_.Client = Client{.ca_bundle = server_.ca_bundle()};
  }

  // A manifest for `archive` served at /release.zip.
  releases::Manifest ManifestFor(const std::string& archive) const {
    releases::Manifest manifest;
    manifest.URL = server_.url("/release.zip");
    // Size and digest come from the archive passed in, not from what the server is told to send.
    // Tests make a bad answer by changing the reply and leaving the manifest right.
    manifest.Size = static_cast<std::int64_t>(archive.size());
    manifest.SHA256 = releases::Sha256Hex(archive);
    return manifest;
  }

  Status Download(const releases::Manifest& manifest, const Context& ctx = Context::Background()) {
    // The part is looked up anew for each call, as a new run would do it, so a second call knows
    // only what the first left on disk.
    ArchivePart part = ArchivePart::Find(u_.Root, manifest);
    return u_.Service().download(ctx, part, path_, progress_, manifest);
  }

  fs::path Downloads() const { return u_.Root / kDownloadsDirectory; }
  // The part is named after the digest in the manifest, so manifests with different digests never
  // share a file.
  fs::path PartPath(const releases::Manifest& manifest) const { return Downloads() / (manifest.SHA256 + kPartSuffix); }
  // How many bytes the kept part's record counts; -1 without a record.
  std::int64_t Counted() const {
    PartRecord kept;
    // The -1 keeps a missing or unreadable record apart from a record that counts zero bytes.
    return readJSON(Downloads() / kPartRecordFile, kept) ? kept.Length : -1;
  }
  // Keeps `bytes` as the part of `manifest`'s archive, `counted` of them counted.
  void KeepPart(const releases::Manifest& manifest, const std::string& bytes, std::int64_t counted) {
    // The count is passed apart from the bytes so that a test can make them disagree. The
    // assertion below leaves only this helper when it fails; the calling test goes on.
    fs::create_directories(Downloads());
    WriteFile(PartPath(manifest), bytes);
    ASSERT_TRUE(atomicJSON(Downloads() / kPartRecordFile,
                           PartRecord{.SHA256 = manifest.SHA256, .Size = manifest.Size, .Length = counted}));
  }
  // The entries of the downloads directory: the kept part, if any.
  std::vector<std::string> DownloadsEntries() const {
    std::vector<std::string> names;
    // With an error code, a missing directory gives an empty range instead of an exception. An
    // empty list therefore means that the directory is either empty or absent. The record file is
    // listed too, so an empty list also proves that no record was left.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(Downloads(), error))
      names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }

  HttpsServer server_;
  Updater u_;
  fs::path path_;
  std::vector<Report> reports_;
  // Tests may replace this function before they call Download, which passes on whatever it holds
  // at that moment.
  ProgressFunc progress_ = [this](std::string_view state, std::int64_t done, std::int64_t total) {
    // Read before anything else, so that the time spent copying the state falls between the two
    // clock readings and not into the pause between calls.
    const auto called = std::chrono::steady_clock::now();
    reports_.push_back({std::string(state), done, total, called, std::chrono::steady_clock::now()});
  };
};

TEST_F(DownloadTest, WritesTheArchiveWhenLengthAndDigestMatchAndReportsProgress) {
  const std::string archive = RandomBytes(3 << 20);
  server_.Route("/release.zip", Reply::Ok(archive));
  ASSERT_TRUE(Download(ManifestFor(archive)));
  EXPECT_EQ(ReadFile(path_), archive);
  // The mask leaves the nine permission bits, which must be exactly 0600: readable and writable by
  // the owner, nothing for group or others.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(reports_.empty());
  for (const Report& report : reports_) {
    EXPECT_EQ(report.state, "downloading");
    EXPECT_EQ(report.total, static_cast<std::int64_t>(archive.size()));
    // A report of zero bytes is not allowed: the first one comes after data has arrived.
    EXPECT_GT(report.done, 0);
    EXPECT_LE(report.done, report.total);
  }
  EXPECT_TRUE(DownloadsEntries().empty()) << "a complete archive is not kept as a part";
}

TEST_F(DownloadTest, ABodyInOneReadIsReportedOnceWithItsFullSize) {
  const std::string archive = RandomBytes(10000);  // one TLS record
  server_.Route("/release.zip", Reply::Ok(archive));
  ASSERT_TRUE(Download(ManifestFor(archive)));
  // The body fits in a single TLS record, whose limit is 16384 bytes, so one read can deliver it
  // all. The first read is also the last here, and it must not be reported twice.
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].done, 10000);
  EXPECT_EQ(reports_[0].total, 10000);
}

TEST_F(DownloadTest, ReportsTheFirstReadAtOnceAndLaterOnesMoreThan100MillisecondsApart) {
  // Thirty pieces of 100 bytes with 15 ms between them take about 450 ms, long enough for several
  // reports more than 100 ms apart.
  const std::string archive = RandomBytes(30 * 100);
  server_.Route("/release.zip", Reply{.body = archive, .chunked = true, .piece = 100, .pause = 15ms});
  ASSERT_TRUE(Download(ManifestFor(archive)));
  ASSERT_GE(reports_.size(), 2u);
  // Fewer than ten pieces may have arrived by the first report. Had it waited for the 100 ms
  // interval to pass, it would come later and count more.
  EXPECT_LT(reports_[0].done, 1000);
  for (std::size_t i = 1; i < reports_.size(); ++i) {
    // Measured from the end of the previous call to the start of this one, so a slow progress
    // function does not eat into the pause.
    EXPECT_GT(reports_[i].called - reports_[i - 1].returned, 100ms);
    EXPECT_GT(reports_[i].done, reports_[i - 1].done);
  }
}

TEST_F(DownloadTest, AcceptsABodyOfExactlyTheSizeWithoutADeclaredLength) {
  const std::string archive = RandomBytes(200000);
  // Chunked, so no length is announced: 28 pieces of 7000 bytes and a last one of 4000. The
  // download has to find the end by itself and still accept exactly 200000 bytes.
  server_.Route("/release.zip", Reply{.body = archive, .chunked = true, .piece = 7000});
  ASSERT_TRUE(Download(ManifestFor(archive)));
  EXPECT_EQ(ReadFile(path_), archive);
}

TEST_F(DownloadTest, FailsWithTheMessageOfEachWrongAnswer) {
  const std::string archive = RandomBytes(100000);
  const std::string longer = archive + "x";
  const std::string shorter = archive.substr(0, archive.size() - 1);
  std::string altered = archive;
  // Flipping one bit keeps the length at 100000, so only the digest can reveal the change.
  altered[5000] ^= 1;
  releases::Manifest upper = ManifestFor(archive);
  // The digest has the same value but other letters. It is compared as text, so a manifest with
  // capitals matches no archive.
  std::ranges::transform(upper.SHA256, upper.SHA256.begin(), [](char c) { return std::toupper(c); });
  // A body that is too long fails in two ways. If its length is declared, 100001 against 100000,
  // the header alone is enough to refuse it; if not, the excess shows only while reading, which
  // also ends the endless body. A body that is too short gives the mismatch message whether or not
  // its length was declared, since the answer itself was complete.
  struct Case {
    const char* name;
    Reply reply;
    releases::Manifest manifest;
    const char* message;
  } cases[] = {
      {"not found", Reply::Status(404), ManifestFor(archive), "release download unavailable"},
      {"server error", Reply::Status(500), ManifestFor(archive), "release download unavailable"},
      {"no content", Reply::Status(204), ManifestFor(archive), "release download unavailable"},
      {"partial content not asked for", Reply{.status = 206, .body = archive}, ManifestFor(archive),
       "release download unavailable"},
      {"declared one byte too long", Reply::Ok(longer), ManifestFor(archive), "download exceeds declared size"},
      {"one byte too long, undeclared", Reply{.body = longer, .chunked = true, .piece = 9999}, ManifestFor(archive),
       "oversized download"},
      {"endless, undeclared", Reply{.chunked = true, .endless = true}, ManifestFor(archive), "oversized download"},
      {"one byte short", Reply::Ok(shorter), ManifestFor(archive), kMismatch},
      {"one byte short, undeclared", Reply{.body = shorter, .chunked = true}, ManifestFor(archive), kMismatch},
      {"one bit altered", Reply::Ok(altered), ManifestFor(archive), kMismatch},
      {"capital hexadecimal digest", Reply::Ok(archive), upper, kMismatch},
  };
  // The cases share one target path and one store. The checks at the end of each round, no file
  // and no entries, also make sure that the next case starts from nothing.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Route("/release.zip", c.reply);
    const auto done = Download(c.manifest);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.message);
    EXPECT_FALSE(fs::exists(path_));
    // Nothing that cannot be the archive's beginning is kept for the next run.
    EXPECT_EQ(DownloadsEntries(), std::vector<std::string>{});
  }
}

TEST_F(DownloadTest, TakesNoBytePastTheDeclaredLength) {
  const std::string archive = RandomBytes(100000);
  // The server sends 14 bytes more than its header declares. The client stops at the declared
  // 100000, so the extra bytes neither reach the file nor count as an oversized body.
  server_.Route("/release.zip", Reply{.body = archive + "trailing bytes", .declared_length = 100000});
  ASSERT_TRUE(Download(ManifestFor(archive)));
  EXPECT_EQ(ReadFile(path_), archive);
}

TEST_F(DownloadTest, RefusesAnArchiveOutsideTheOriginWithoutRequestingIt) {
  const std::string archive = RandomBytes(1000);
  server_.Route("/release.zip", Reply::Ok(archive));
  releases::Manifest manifest = ManifestFor(archive);
  // The same server and port under another host name. The request would be answered if it were
  // made, so the refusal must come from comparing origins.
  manifest.URL = "https://localhost:" + std::to_string(server_.port()) + "/release.zip";
  const auto done = Download(manifest);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "artifact origin not allowed");
  // No request of any kind arrived, so the URL was judged before anything was sent.
  EXPECT_EQ(server_.Requests(), 0);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(DownloadTest, FollowsRedirectsOnTheGatewayHostOnly) {
  const std::string archive = RandomBytes(1000);
  // Three hops with different status codes, two with a relative target and one with an absolute
  // URL on the same host; the archive waits only at the last address.
  server_.Route("/release.zip", Reply::Redirect("/a"));
  server_.Route("/a", Reply::Redirect("/b", 303));
  server_.Route("/b", Reply::Redirect(server_.url("/files/release.zip"), 307));
  server_.Route("/files/release.zip", Reply::Ok(archive));
  ASSERT_TRUE(Download(ManifestFor(archive)));
  EXPECT_EQ(ReadFile(path_), archive);
}

TEST_F(DownloadTest, AFailedWriteGivesTheFileSystemsOwnError) {
  const std::string archive = RandomBytes(1 << 20);
  server_.Route("/release.zip", Reply::Ok(archive));
  const fs::path report = dir() / "message.txt";
  // A child process whose files may not grow past 100000 bytes.
  const releases::Manifest manifest = ManifestFor(archive);
  // The limit on file size holds for a whole process, hence the child. Exceeding it normally
  // raises a signal that ends the process; with the signal ignored, the write fails with an error
  // that the download can report. The archive has 1048576 bytes, so the limit of 100000 is hit on
  // the way, while the short report still fits.
  auto child =
      testing::ChildProcess::Run("download",
                                 {u_.Root.string(), u_.Gateway, server_.ca_bundle().string(), manifest.URL,
                                  std::to_string(manifest.Size), manifest.SHA256, path_.string(), report.string()},
                                 {.file_size = 100000, .ignore_file_size_signal = true});
  // This only proves that the child ran to its end; whether the download failed as intended is
  // read from the report.
  ASSERT_EQ(child.Wait().code, 0);
  const std::string message = ReadFile(report);
  // The bytes are written to the part first, so the error names the part and not the target path.
  EXPECT_NE(message.find(PartPath(ManifestFor(archive)).string()), std::string::npos) << message;
  EXPECT_NE(message, kMismatch);
}

TEST_F(DownloadTest, ACancellationEndsAnEndlessBodyWithinOneRead) {
  const std::string archive = RandomBytes(1 << 20);
  // At 512 bytes every 5 ms, the declared 1048576 bytes would take 2048 pieces, over ten seconds.
  // The cancellation thus comes long before the body could be refused as too large.
  server_.Route("/release.zip", Reply{.chunked = true, .piece = 512, .pause = 5ms, .endless = true});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::int64_t at_cancel = 0;
  // Cancels from inside the progress call, that is, in the middle of the download. The last
  // reported count is kept to measure how much was still taken in afterwards.
  progress_ = [&, cancel = cancel](std::string_view, std::int64_t done, std::int64_t) {
    at_cancel = done;
    cancel();
  };
  const auto done = Download(ManifestFor(archive), ctx);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), kContextCanceled);
  EXPECT_FALSE(fs::exists(path_));
  // What arrived is kept, flushed and counted, for the next run to go on from.
  const fs::path part = PartPath(ManifestFor(archive));
  ASSERT_TRUE(fs::exists(part));
  EXPECT_EQ(Counted(), static_cast<std::int64_t>(fs::file_size(part)));
  // At most one further read may be added to the part after the cancellation.
  EXPECT_LE(Counted() - at_cancel, static_cast<std::int64_t>(kReadChunk));
}

TEST_F(DownloadTest, ADownloadCutShortGoesOnWithOneRequestForTheRest) {
  const std::string archive = RandomBytes(3 << 20);
  // Less than the 3145728 bytes of the archive, and no round number, so the resumed range has to
  // start at the exact byte.
  const std::int64_t cut = 1234567;
  const auto manifest = ManifestFor(archive);
  // The connection ends after `cut` bytes of the declared length.
  server_.Route("/release.zip", Reply{.body = archive.substr(0, cut), .declared_length = manifest.Size});
  ASSERT_FALSE(Download(manifest));
  EXPECT_EQ(Counted(), cut);
  EXPECT_EQ(ReadFile(PartPath(manifest)), archive.substr(0, cut));

  server_.Route("/release.zip", Reply{.body = archive, .ranges = true});
  reports_.clear();
  const auto done = Download(manifest);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(ReadFile(path_), archive);
  // The first request has no range. Offsets start at zero, so with bytes 0 to 1234566 kept, the
  // second asks from 1234567 on.
  EXPECT_EQ(server_.Ranges("/release.zip"), (std::vector<std::string>{"", "bytes=1234567-"}));
  // 1234567 bytes in the first answer and 1911161 in the second make 3145728; a resume that
  // fetched anything twice would exceed it.
  EXPECT_EQ(server_.BytesSent("/release.zip"), manifest.Size) << "every byte was sent once";
  // Progress counts the whole archive, the kept part as it is hashed again.
  ASSERT_FALSE(reports_.empty());
  for (std::size_t i = 0; i < reports_.size(); ++i) {
    EXPECT_EQ(reports_[i].total, manifest.Size);
    if (i > 0) {
      // Equal neighbours are allowed, but the count may not fall back when reading moves from the
      // kept part to the network.
      EXPECT_GE(reports_[i].done, reports_[i - 1].done);
    }
  }
  EXPECT_EQ(DownloadsEntries(), std::vector<std::string>{});
}

// Only the exact rest of the archive goes on from the part; a server that
// ignores ranges sends the whole archive, which replaces the part. Any other
// answer to the range, and a rest that does not make the archive, drops the
// part, and the same run downloads the whole archive once.
TEST_F(DownloadTest, ARangeRefusedInAnyWayCostsOneWholeDownloadInTheSameRun) {
  const std::string archive = RandomBytes(200000);
  // Leaves 50000 bytes to fetch, offsets 150000 to 199999. The end in Content-Range is inclusive,
  // hence the 199999 in the exact header.
  const std::int64_t kept = 150000;
  const auto manifest = ManifestFor(archive);
  const std::string rest = archive.substr(kept);
  const char* exact = "bytes 150000-199999/200000";
  // The answer to the range; a request without one gets the archive.
  auto range_answer = [&](Reply answer) {
    return Reply{.body = archive, .range_reply = std::make_shared<const Reply>(std::move(answer))};
  };
  // Builds a 206 answer with the given Content-Range, or without that header when the pointer is
  // null.
  auto partial = [&](const char* content_range, std::string body) {
    Reply reply{.status = 206, .body = std::move(body)};
    if (content_range != nullptr) reply.headers = {{"Content-Range", content_range}};
    return range_answer(std::move(reply));
  };
  std::string altered = rest;
  // This is byte 150010 of the archive. Status, range and length are all right, so the fault shows
  // only once the digest of the whole is known.
  altered[10] ^= 1;
  // The requests expected of one run: a single one when the answer to the range can be used, even
  // if it is the whole archive, or a second one without a range when the answer has to be thrown
  // away.
  const std::vector<std::string> once = {"bytes=150000-"};
  const std::vector<std::string> again = {"bytes=150000-", ""};
  const struct {
    const char* name;
    Reply reply;
    std::vector<std::string> ranges;  // of the requests made
  } cases[] = {
      {"the exact rest", Reply::File(archive), once},
      {"the exact rest, undeclared length", partial(exact, rest), once},
      {"ranges ignored", Reply::Ok(archive), once},
      {"ranges ignored, undeclared length", Reply{.body = archive, .chunked = true, .piece = 7000}, once},
      {"no Content-Range", partial(nullptr, rest), again},
      {"another start", partial("bytes 149999-199999/200000", rest), again},
      {"another end", partial("bytes 150000-199998/200000", rest), again},
      {"another size", partial("bytes 150000-199999/200001", rest), again},
      {"unknown size", partial("bytes 150000-199999/*", rest), again},
      {"other unit", partial("items 150000-199999/200000", rest), again},
      {"declared one byte longer",
       range_answer(Reply{.status = 206, .body = rest + "x", .headers = {{"Content-Range", exact}}}), again},
      {"declared one byte shorter",
       range_answer(Reply{.status = 206,
                          .body = rest,
                          .headers = {{"Content-Range", exact}},
                          .declared_length = static_cast<std::int64_t>(rest.size()) - 1}),
       again},
      {"one byte too many, undeclared",
       range_answer(Reply{.status = 206, .body = rest + "x", .headers = {{"Content-Range", exact}}, .chunked = true}),
       again},
      {"wrong bytes in the rest", partial(exact, altered), again},
      {"not satisfiable", range_answer(Reply::Status(416)), again},
      {"server error", range_answer(Reply::Status(503)), again},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    // Each case starts from the same intact part, fully counted, so the server's answer is the
    // only thing that differs.
    KeepPart(manifest, archive.substr(0, kept), kept);
    // The server's log grows over all cases. Its length before the download marks where this
    // case's requests begin.
    const std::size_t before = server_.Ranges("/release.zip").size();
    server_.Route("/release.zip", c.reply);
    const auto done = Download(manifest);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(ReadFile(path_), archive);
    EXPECT_EQ(DownloadsEntries(), std::vector<std::string>{});
    const auto ranges = server_.Ranges("/release.zip");
    EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<std::ptrdiff_t>(before), ranges.end()), c.ranges);
  }
}

// When the whole archive fails as well, the part is gone all the same: the
// next run asks for the whole archive, never for the same range again.
TEST_F(DownloadTest, ARefusedRangeIsNeverAskedForAgain) {
  const std::string archive = RandomBytes(200000);
  const auto manifest = ManifestFor(archive);
  KeepPart(manifest, archive.substr(0, 150000), 150000);
  std::string wrong = archive;
  // The last byte lies in the missing rest, so the resumed archive fails its digest, and the whole
  // download that follows fails on the same byte.
  wrong[199999] ^= 1;
  server_.Route("/release.zip", Reply::File(wrong));
  const auto failed = Download(manifest);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kMismatch);
  EXPECT_EQ(DownloadsEntries(), std::vector<std::string>{});
  server_.Route("/release.zip", Reply::File(archive));
  ASSERT_TRUE(Download(manifest));
  // The failing run asks for the range and then for the whole; the next run asks for the whole
  // only.
  EXPECT_EQ(server_.Ranges("/release.zip"), (std::vector<std::string>{"bytes=150000-", "", ""}));
}

// The record counts the bytes a run flushed; a part is trusted only as far
// as the record and the bytes agree, and only for the archive it names.
TEST_F(DownloadTest, APartIsTrustedOnlyAsFarAsItsRecordAndItsBytesAgree) {
  const std::string archive = RandomBytes(100000);
  const auto manifest = ManifestFor(archive);
  auto other = ManifestFor(archive + "other");
  // The bytes on disk, the number the record counts and the archive it names vary separately. In
  // the first case 61000 bytes are on disk but 60000 are counted: the 1000 uncounted ones are cut
  // off and the request starts at 60000. With fewer bytes than counted, nothing of the part is
  // used.
  const struct {
    const char* name;
    std::string bytes;
    std::int64_t counted;
    const releases::Manifest& recorded_for;
    const char* range;  // of the request made; null for none
  } cases[] = {
      {"bytes past the count", archive.substr(0, 60000) + std::string(1000, 'x'), 60000, manifest, "bytes=60000-"},
      {"fewer bytes than counted", archive.substr(0, 50000), 60000, manifest, ""},
      {"nothing counted", archive.substr(0, 60000), 0, manifest, ""},
      {"counted for another archive", archive.substr(0, 60000), 60000, other, ""},
      {"the whole archive", archive, 100000, manifest, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::remove_all(Downloads());
    KeepPart(c.recorded_for, c.bytes, c.counted);
    // KeepPart names the file after the archive it records. For the case with another archive, the
    // file is moved to the name this manifest looks for, so that only the record gives it away.
    // The reference's address tells the two manifests apart.
    if (&c.recorded_for != &manifest) fs::rename(PartPath(c.recorded_for), PartPath(manifest));
    // A part of some other archive must disappear as well; the check for an empty directory covers
    // it.
    WriteFile(Downloads() / "11111.part", "another archive's part");
    server_.Route("/release.zip", Reply{.body = archive, .ranges = true});
    const int requests = server_.Requests("/release.zip");
    const auto done = Download(manifest);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(ReadFile(path_), archive);
    EXPECT_EQ(DownloadsEntries(), std::vector<std::string>{});
    if (c.range == nullptr) {
      // The complete part is checked and used from disk, so the request count must not move.
      EXPECT_EQ(server_.Requests("/release.zip"), requests) << "nothing left to ask for";
    } else {
      EXPECT_EQ(server_.Ranges("/release.zip").back(), c.range);
    }
  }
}

// Every file below `root` with the digest of its contents, and every link with its target.
std::map<std::string, std::string> Tree(const fs::path& root) {
  // A snapshot to compare before and after a download. It sees names, contents and link targets,
  // but not times or permissions.
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    // Tested first because the check for a regular file follows links and would record the
    // target's contents instead. The iterator does not descend into linked directories by default.
    if (entry.is_symlink()) {
      tree[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      tree[name] = "file " + releases::Sha256Hex(ReadFile(entry.path()));
    } else {
      tree[name] = "directory";
    }
  }
  return tree;
}

// The download store is never reached through a link, and never writes a
// part that has another name: whatever stands in the way goes (the link
// itself, never its target), the download starts from nothing, and nothing
// outside the root is read, cut, written or removed.
TEST_F(DownloadTest, WhateverStandsInTheStoresWayGoesAndNothingOutsideTheRootIsTouched) {
  const std::string archive = RandomBytes(200000);
  const auto manifest = ManifestFor(archive);
  const std::string kept = archive.substr(0, 150000);
  // Inside the test's temporary directory but beside the updater's root, so whatever changes here
  // was reached through a link.
  const fs::path outside = dir() / "outside";
  // Another directory, holding what a store holds, and a file that is the part's beginning.
  auto make_outside = [&] {
    fs::remove_all(outside);
    fs::create_directories(outside / "store");
    WriteFile(outside / "store" / (manifest.SHA256 + kPartSuffix), kept);
    ASSERT_TRUE(atomicJSON(outside / "store" / kPartRecordFile,
                           PartRecord{.SHA256 = manifest.SHA256, .Size = manifest.Size, .Length = 150000}));
    // This file belongs to neither part nor record. It shows that tidying does not clear out a
    // linked directory.
    WriteFile(outside / "store" / ".record-7", "someone's file");
    WriteFile(outside / "file", kept);
  };
  auto count_part = [&] {
    // Counts the 150000 bytes as a proper record would, so that the kind of thing standing at the
    // part's name is the only reason to start over. The downloads directory must already exist.
    ASSERT_TRUE(atomicJSON(Downloads() / kPartRecordFile,
                           PartRecord{.SHA256 = manifest.SHA256, .Size = manifest.Size, .Length = 150000}));
  };
  const struct {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"a directory as the part",
       [&] {
         fs::create_directories(PartPath(manifest) / "inside");
         count_part();
       }},
      {"a file named downloads", [&] { WriteFile(Downloads(), "in the way"); }},
      {"downloads a link to another directory", [&] { fs::create_directory_symlink(outside / "store", Downloads()); }},
      {"the part a link to a file outside",
       [&] {
         fs::create_directories(Downloads());
         fs::create_symlink(outside / "file", PartPath(manifest));
         count_part();
       }},
      {"the part a hard link to a file outside",
       [&] {
         fs::create_directories(Downloads());
         fs::create_hard_link(outside / "file", PartPath(manifest));
         count_part();
       }},
      {"the record a link to a record outside",
       [&] {
         fs::create_directories(Downloads());
         WriteFile(PartPath(manifest), kept);
         fs::create_symlink(outside / "store" / kPartRecordFile, Downloads() / kPartRecordFile);
       }},
  };
  server_.Route("/release.zip", Reply::File(archive));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    // Removes only the link when the last case left one, not the directory it points to.
    fs::remove_all(Downloads());
    fs::create_directories(u_.Root);
    make_outside();
    c.arrange();
    // Taken after the links are in place and before the download, so only the download can make a
    // difference.
    const auto before = Tree(outside);
    const auto done = Download(manifest);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(ReadFile(path_), archive);
    // In the cases with a link, what lies behind it is a valid beginning of the archive; following
    // it would show as a request for "bytes=150000-".
    EXPECT_EQ(server_.Ranges("/release.zip").back(), "") << "the whole archive, from nothing";
    // Also covers the hard link: it shares its contents with the file outside, so writing or
    // cutting the part in place would change the digest here.
    EXPECT_EQ(Tree(outside), before);
    EXPECT_FALSE(fs::is_symlink(Downloads()));
    EXPECT_EQ(DownloadsEntries(), std::vector<std::string>{});
  }

  // A run that downloads nothing tidies the store without following it either.
  make_outside();
  fs::remove_all(Downloads());
  fs::create_directory_symlink(outside / "store", Downloads());
  const auto before = Tree(outside);
  ArchivePart::RemoveLeftovers(u_.Root);
  EXPECT_EQ(Tree(outside), before);
  // Looks at the link itself. A plain existence check would follow it and answer for the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Downloads())));
}

TEST_F(DownloadTest, APartWhoseBytesWereAlteredIsDroppedAndTheSameRunDownloadsTheWholeArchive) {
  const std::string archive = RandomBytes(100000);
  const auto manifest = ManifestFor(archive);
  std::string damaged = archive.substr(0, 60000);
  // Length and record still agree, so nothing looks wrong before the bytes are hashed.
  damaged[100] ^= 1;
  KeepPart(manifest, damaged, 60000);
  server_.Route("/release.zip", Reply{.body = archive, .ranges = true});
  const auto done = Download(manifest);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(ReadFile(path_), archive);
  EXPECT_EQ(DownloadsEntries(), std::vector<std::string>{});
  // The damage shows only after the rest has been fetched and the digest of the whole fails, hence
  // a range first and then a full request.
  EXPECT_EQ(server_.Ranges("/release.zip"), (std::vector<std::string>{"bytes=60000-", ""}));
}

}  // namespace
}  // namespace updater
