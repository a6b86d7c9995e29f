// A release service that trickles, never stops, loops, floods the headers or
// cannot prove who it is: every such answer ends prepare with its own message,
// within its limit and in bounded memory, and the installed game is kept.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/releases/sha256.h"
#include "internal/service/client.h"
#include "internal/store/layout.h"
#include "internal/store/record_file.h"
#include "internal/store/records.h"
#include "tests/support/https_server.h"
#include "tests/updater/hostile_service.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::Reply;
using HostileService = testing::HostileService;

constexpr const char* kOversized = "oversized download";
constexpr const char* kInterrupted = "download interrupted; current game was kept";
// Room for the TLS set-up of a request (about 5 MiB) and then some, but a
// third of the large body below: an endless body must not grow the updater.
constexpr std::int64_t kMemoryBoundKiB = 16 << 10;
// AddressSanitizer holds freed memory back in quarantine, and the TLS layer
// frees and takes a buffer for every record it reads: there the peak shows
// the traffic, not what the updater holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
// A declared size large enough that holding the body in memory would show.
constexpr std::int64_t kLargeSize = std::int64_t{48} << 20;
// One header line far past what any client takes (libcurl's limit is 100 KiB).
const std::string kHugeHeader(1 << 20, 'h');

TEST_F(HostileService, AManifestTrickledAByteAtATimeWithinItsLimitStillInstalls) {
  service_->Publish(2);
  service_->server().Route(testing::ReleaseService::kManifestPath,
                           Reply{.body = service_->envelope(), .chunked = true, .piece = 1, .pause = 1ms});
  const auto result = Run(1);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Sequence, 2u);
}

TEST_F(HostileService, EveryEndlessLoopingOrFloodingAnswerEndsWithItsMessageInTimeAndBoundedMemory) {
  const std::string manifest_path = testing::ReleaseService::kManifestPath;
  struct Case {
    const char* what;
    // Serves release `sequence` the hostile way.
    std::function<void(std::uint64_t sequence)> serve;
    const char* message;
  };
  const Case cases[] = {
      {"endless manifest",
       [&](std::uint64_t sequence) {
         service_->Publish(sequence);
         service_->server().Route(manifest_path, Reply{.chunked = true, .endless = true});
       },
       kResponseTooLarge},
      {"manifest redirected to itself",
       [&](std::uint64_t sequence) {
         service_->Publish(sequence);
         service_->server().Route(manifest_path, Reply::Redirect(manifest_path));
       },
       kServiceUnavailable},
      {"manifest with a huge header",
       [&](std::uint64_t sequence) {
         service_->Publish(sequence);
         service_->server().Route(manifest_path,
                                  Reply{.body = service_->envelope(), .headers = {{"X-Flood", kHugeHeader}}});
       },
       kServiceUnavailable},
      {"archive that goes on past its size",
       [&](std::uint64_t sequence) {
         const auto manifest = service_->Publish(sequence);
         const std::string archive = testing::ReadFile(service_->ReleaseFiles(sequence).string() + ".zip");
         service_->server().Route(ArchivePath(manifest), Reply{.body = archive, .chunked = true, .endless = true});
       },
       kOversized},
      {"endless archive of a large size",
       [&](std::uint64_t sequence) {
         auto manifest = service_->Publish(sequence);
         manifest.Size = kLargeSize;
         service_->ServeEnvelope(testing::SignedManifest(key_, manifest));
         service_->server().Route(ArchivePath(manifest), Reply{.chunked = true, .endless = true});
       },
       kOversized},
      {"archive redirected in a loop",
       [&](std::uint64_t sequence) {
         const auto manifest = service_->Publish(sequence);
         service_->server().Route(ArchivePath(manifest), Reply::Redirect("/elsewhere"));
         service_->server().Route("/elsewhere", Reply::Redirect(manifest.URL));
       },
       kInterrupted},
      {"archive with a huge header",
       [&](std::uint64_t sequence) {
         const auto manifest = service_->Publish(sequence);
         const std::string archive = testing::ReadFile(service_->ReleaseFiles(sequence).string() + ".zip");
         service_->server().Route(ArchivePath(manifest), Reply{.body = archive, .headers = {{"X-Flood", kHugeHeader}}});
       },
       kInterrupted},
  };
  // Each case offers a release of its own, so the service never contradicts
  // what it said before.
  std::uint64_t sequence = 2;
  for (const Case& c : cases) {
    c.serve(sequence++);
    const int before = service_->server().Requests();
    const auto outcome = ExpectRefused(c.what, c.message, 10s);
    if (!kAddressSanitizer) {
      EXPECT_LT(outcome.peak_growth_kib, kMemoryBoundKiB) << c.what;
    }
    // The manifest, the archive's entry index (there is none), the archive,
    // and at most three redirects of one of them.
    EXPECT_LE(service_->server().Requests() - before, 6) << c.what;
    std::cout << c.what << ": \"" << c.message << "\" after " << outcome.took.count() << " ms, peak memory +"
              << outcome.peak_growth_kib << " KiB\n";
  }
}

TEST_F(HostileService, AServerThatCannotProveItIsTheGatewayIsAskedNothing) {
  const testing::TestPki other_host({.names = "DNS:releases.other.invalid"});
  const testing::TestPki expired({.valid_from = -48h, .valid_until = -24h});
  const testing::TestPki untrusted;  // right name and dates, but a CA the updater does not know
  struct Case {
    const char* what;
    const testing::TestPki& pki;
    std::filesystem::path trusted;
  };
  const Case cases[] = {
      {"certificate for another host", other_host, other_host.ca_bundle()},
      {"expired certificate", expired, expired.ca_bundle()},
      {"untrusted certificate authority", untrusted, testing::TestPki::Shared().ca_bundle()},
  };
  service_->Publish(2);
  for (const Case& c : cases) {
    HttpsServer impostor("127.0.0.1", c.pki);
    impostor.Route(testing::ReleaseService::kManifestPath, Reply::Ok(service_->envelope()));
    updater_.Gateway = impostor.origin();
    updater_.Client = Client{.ca_bundle = c.trusted};
    ExpectRefused(c.what, kServiceUnavailable, 5s);
    EXPECT_EQ(impostor.Requests(), 0) << c.what;
  }
}

// A download whose connection drops part-way keeps what arrived, and the
// next run asks only for the rest. Only the exact rest goes on from the
// part: a service that ignores ranges sends the whole archive again; a wrong
// range, or a part whose bytes were altered (the hash check fails), drops
// the part and that run asks for the whole archive once.
TEST_F(HostileService, ADownloadCutShortGoesOnInTheNextRunOnlyFromTheExactRest) {
  const std::filesystem::path downloads = updater_.Root / kDownloadsDirectory;
  auto counted = [&]() -> std::int64_t {
    PartRecord kept;
    return readJSON(downloads / kPartRecordFile, kept) ? kept.Length : -1;
  };
  auto parts = [&] {
    int count = 0;
    std::error_code error;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(downloads, error)) ++count;
    return count;
  };
  // The body bytes the service sends over both runs.
  enum class Sent { kOneArchive, kTheCutAndOneArchive, kNotCounted };
  struct Case {
    const char* what;
    // Serves the archive at `path` for the run after the cut at `cut`.
    std::function<void(const std::string& path, const std::string& archive, std::int64_t cut)> serve;
    bool whole_again;  // that run asks for the whole archive after the range
    Sent sent;
  };
  const Case cases[] = {
      {"the rest in a range",
       [&](const std::string& path, const std::string& archive, std::int64_t) {
         service_->server().Route(path, Reply{.body = archive, .ranges = true});
       },
       false, Sent::kOneArchive},
      {"ranges ignored",
       [&](const std::string& path, const std::string& archive, std::int64_t) {
         service_->server().Route(path, Reply::Ok(archive));
       },
       false, Sent::kTheCutAndOneArchive},
      {"a range of another size",
       [&](const std::string& path, const std::string& archive, std::int64_t cut) {
         const std::string wrong = "bytes " + std::to_string(cut) + "-" + std::to_string(archive.size() - 1) + "/" +
                                   std::to_string(archive.size() + 1);
         service_->server().Route(
             path, Reply{.body = archive,
                         .range_reply = std::make_shared<const Reply>(Reply{
                             .status = 206, .body = archive.substr(cut), .headers = {{"Content-Range", wrong}}})});
       },
       true, Sent::kNotCounted},
      {"a part altered on disk",
       [&](const std::string& path, const std::string& archive, std::int64_t cut) {
         const auto part = downloads / (releases::Sha256Hex(archive) + kPartSuffix);
         std::string bytes = testing::ReadFile(part);
         bytes[static_cast<std::size_t>(cut) / 2] ^= 1;
         testing::WriteFile(part, bytes);
         service_->server().Route(path, Reply{.body = archive, .ranges = true});
       },
       true, Sent::kNotCounted},
  };
  std::uint64_t sequence = 2;
  for (const Case& c : cases) {
    // The game runs release 1 and nothing newer is installed.
    testing::WriteFile(updater_.Root / kActiveFile, active_);
    const auto manifest = service_->Publish(sequence++);
    const std::string archive = testing::ReadFile(service_->Archive(manifest.Sequence));
    const std::string path = ArchivePath(manifest);
    const std::int64_t cut = manifest.Size / 2;
    service_->server().Route(path, Reply{.body = archive.substr(0, cut), .declared_length = manifest.Size});
    EXPECT_NE(PrepareInChild().message, "prepared") << c.what;
    EXPECT_EQ(counted(), cut) << c.what << ": what arrived is kept";

    c.serve(path, archive, cut);
    EXPECT_EQ(PrepareInChild().message, "prepared") << c.what;
    std::vector<std::string> asked = {"", "bytes=" + std::to_string(cut) + "-"};
    if (c.whole_again) asked.push_back("");
    EXPECT_EQ(service_->server().Ranges(path), asked) << c.what;
    const std::int64_t sent = service_->server().BytesSent(path);
    if (c.sent == Sent::kOneArchive) {
      EXPECT_EQ(sent, manifest.Size) << c.what;
    } else if (c.sent == Sent::kTheCutAndOneArchive) {
      EXPECT_EQ(sent, manifest.Size + cut) << c.what;
    }
    EXPECT_EQ(parts(), 0) << c.what << ": no part outlives a finished download";
    std::cout << c.what << ": " << service_->server().Ranges(path).size() << " requests, " << sent
              << " body bytes sent for an archive of " << manifest.Size << "\n";
  }
}

TEST_F(HostileService, APartOfAReleaseThatANewerOneReplacedGoes) {
  const auto second = service_->Publish(2);
  const std::string archive = testing::ReadFile(service_->Archive(2));
  service_->server().Route(ArchivePath(second),
                           Reply{.body = archive.substr(0, archive.size() / 2), .declared_length = second.Size});
  EXPECT_NE(PrepareInChild().message, "prepared");
  const std::filesystem::path part = updater_.Root / kDownloadsDirectory / (second.SHA256 + kPartSuffix);
  ASSERT_TRUE(std::filesystem::exists(part));

  const auto third = service_->Publish(3);
  EXPECT_EQ(PrepareInChild().message, "prepared");
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_TRUE(std::filesystem::is_empty(updater_.Root / kDownloadsDirectory));
  EXPECT_EQ(service_->server().Ranges(ArchivePath(third)), std::vector<std::string>{""});
}

}  // namespace
}  // namespace updater
