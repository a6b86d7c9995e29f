/*
 * Builds sample game releases, signs them and routes them on a local HTTPS server.
 * ReleaseService::Publish writes the game files of a sequence number into the workspace, then
 * takes one of two ways: it zips them and signs a manifest itself, or it leaves both to the
 * release tool through PublishToTree. Either way ends in ServeEnvelope, which makes the new
 * release the current one, after its archive has been routed. Failures are recorded as test
 * failures and do not throw by themselves, so callers may get an empty result.
 */
#include "tests/support/release_fixture.h"

#include <cstring>
#include <random>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "internal/releases/sha256.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tools/release/pack.h"
#include "tools/release/publish.h"

namespace updater::testing {
namespace {

namespace fs = std::filesystem;

}  // namespace

fs::path TestReleaseKeyPath() { return fs::path(UPDATER_SOURCE_DIR) / "tests/testdata/release-test-key.pem"; }

fs::path SampleGamePath() { return fs::path(UPDATER_BINARY_DIR) / "tools/sample-game"; }

void WriteSampleGameLauncher(const fs::path& path, std::size_t padding) {
  // exec keeps the process the updater started; the shell reads no further.
  std::string quoted;
  // Within single quotes the shell takes everything literally but the quote itself, so each one
  // closes the string, adds an escaped quote and opens it again: a'b becomes a'\''b.
  for (const char c : SampleGamePath().string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  std::string script = "#!/bin/sh\nexec '" + quoted + "' \"$@\"\n";
  constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(1);
  // Each pass adds a comment line of 78 bytes, so the script reaches at least `padding` and may
  // exceed it by up to 77: 60 bytes with a padding of 100 become 138. The fixed seed gives the
  // same filler on each run.
  while (script.size() < padding) {
    script += '#';
    for (int i = 0; i < 76; ++i) script += kLetters[random() % kLetters.size()];
    script += '\n';
  }
  WriteFile(path, script);
  // Without the execute bits the script could not be started as a program.
  fs::permissions(path, fs::perms(0755));
}

std::optional<tool::Published> PublishToTree(HttpsServer& server, const SigningKey& key, const fs::path& game,
                                             const fs::path& archive, const fs::path& tree, std::uint64_t sequence,
                                             bool patch) {
  auto packed = tool::Pack(game, archive);
  EXPECT_TRUE(packed) << packed.error().message();
  // The base URL is the server's own origin, so that addresses built on it lead to the routes set
  // below.
  auto published = tool::Publish({.archive = archive,
                                  .tree = tree,
                                  .base_url = server.origin(),
                                  .platform = releases::kWindowsPlatform,
                                  .build = "b" + std::to_string(sequence),
                                  .sequence = sequence,
                                  .patch = patch},
                                 key.key());
  if (!published) {
    ADD_FAILURE() << "publish " << archive << ": " << published.error().message();
    return std::nullopt;
  }
  // Walks the whole tree, so files left there by earlier releases are routed again along with the
  // new ones. Each reply holds the content read now; a later change on disk is not served until
  // the file is routed again.
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (!entry.is_regular_file()) continue;
    server.Route("/" + fs::relative(entry.path(), tree).generic_string(), Reply::File(ReadFile(entry.path())));
  }
  return *published;
}

releases::EntryIndex ReadWholeIndex(const tool::Published& published, const releases::Keys& keys) {
  EXPECT_TRUE(published.index && published.entry_pages);
  // EXPECT_TRUE records a failure but goes on, so the condition is tested again before the
  // optionals are dereferenced.
  if (!published.index || !published.entry_pages) return {};
  auto index = releases::VerifyEntryIndex(ReadFile(*published.index), keys);
  EXPECT_TRUE(index) << index.error().message();
  if (!index) return {};
  auto whole = releases::Unpage(*index, ReadFile(*published.entry_pages));
  EXPECT_TRUE(whole) << whole.error().message();
  return whole ? *whole : releases::EntryIndex{};
}

// Nothing is routed yet: until the first Publish the server answers 404.
ReleaseService::ReleaseService(fs::path workspace, const testing::SigningKey& key, const ReleaseServiceOptions& options)
    : workspace_(std::move(workspace)),
      key_(key),
      game_(options.game),
      pack_size_(options.pack_size),
      small_files_(options.small_files),
      patched_pack_(options.patched_pack),
      release_tool_(options.release_tool),
      patch_(options.patch),
      server_(options.address) {}

fs::path ReleaseService::ReleaseFiles(std::uint64_t sequence) const {
  return workspace_ / ("release-" + std::to_string(sequence));
}

fs::path ReleaseService::Archive(std::uint64_t sequence) const {
  return workspace_ / ("release-" + std::to_string(sequence) + ".zip");
}

// Gives both the path in the manifest's URL and the route of the archive, which must agree.
std::string ReleaseService::ArchiveRoute(std::uint64_t sequence) {
  return "/releases/release-" + std::to_string(sequence) + ".zip";
}

releases::Manifest ReleaseService::Publish(std::uint64_t sequence, std::string_view mode) {
  const fs::path directory = ReleaseFiles(sequence);
  // Publishing a sequence number again starts from an empty directory, so no file of the earlier
  // attempt gets into the archive.
  fs::remove_all(directory);
  fs::create_directories(directory);
  fs::copy_file(game_, directory / "Quellstorm.exe");
  std::string pack = "game data of release " + std::to_string(sequence);
  if (pack_size_ > 0) {
    // Incompressible, as packed game data mostly is.
    std::mt19937_64 random(patched_pack_ ? 1 : sequence);
    // Rounded down to a multiple of 8, so that the 8-byte copies below end exactly at the end of
    // the pack: 1003 becomes 1000. The seed is the sequence number, or 1 for a patched pack, which
    // gives releases of equal size the same base.
    pack.resize(static_cast<std::size_t>(pack_size_) / 8 * 8);
    for (std::size_t i = 0; i < pack.size(); i += 8) {
      const std::uint64_t value = random();
      std::memcpy(pack.data() + i, &value, 8);
    }
    if (patched_pack_) {
      // A sixteenth of the pack, at a place of the release's own.
      const std::size_t stretch = pack.size() / 16;
      std::mt19937_64 patch(sequence);
      // The stretch fits wherever it begins: in a pack of 1600 bytes it is 100 long and starts
      // between 0 and 1499. Its generator is seeded by the sequence number, so publishing the same
      // number again changes the same bytes in the same way.
      const std::size_t at = static_cast<std::size_t>(patch() % (pack.size() - stretch));
      for (std::size_t i = 0; i < stretch; ++i) pack[at + i] = static_cast<char>(patch());
    }
  }
  WriteFile(directory / "Quellstorm.pck", pack);
  WriteFile(directory / "QuellstormUpdater.exe", "updater of release " + std::to_string(sequence));
  WriteFile(directory / "sample-game.mode", mode);
  for (int i = 0; i < small_files_; ++i) {
    // At most a hundred files share a folder: number 250 goes to data/2/250. Their content does
    // not depend on the sequence number, so they are equal in all releases.
    const fs::path folder = directory / "data" / std::to_string(i / 100);
    fs::create_directories(folder);
    WriteFile(folder / std::to_string(i), "small file " + std::to_string(i));
  }

  const fs::path archive = Archive(sequence);
  // zip adds to an archive that already exists, which would keep entries of an earlier attempt.
  fs::remove(archive);
  if (release_tool_) return PublishWithTool(sequence, directory, archive);
  // Without directory entries (-D), every entry of a many-entry release is a file.
  EXPECT_EQ(
      ChildProcess::Spawn("/usr/bin/zip", {"zip", "-q", "-X", "-D", "-r", archive.string(), "."}, {.cwd = directory})
          .Wait()
          .code,
      0)
      << "zip " << archive;
  // Size, hash and served body are all taken from this one reading, so they describe the same
  // bytes.
  const std::string bytes = ReadFile(archive);

  std::int64_t unpacked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) unpacked += static_cast<std::int64_t>(entry.file_size());
  }

  releases::Manifest manifest = testing::ValidManifest(releases::kWindowsPlatform, sequence);
  manifest.URL = server_.url(ArchiveRoute(sequence));
  manifest.Size = static_cast<std::int64_t>(bytes.size());
  manifest.UnpackedSize = unpacked;
  manifest.SHA256 = releases::Sha256Hex(bytes);
  // As static hosts do, the archive is served in ranges too.
  server_.Route(ArchiveRoute(sequence), Reply{.body = std::move(bytes), .ranges = true});
  // Comes after the archive's route, so a client that sees the new manifest can already fetch what
  // it names.
  ServeEnvelope(testing::SignedManifest(key_, manifest));
  return manifest;
}

releases::Manifest ReleaseService::PublishWithTool(std::uint64_t sequence, const fs::path& directory,
                                                   const fs::path& archive) {
  // All releases share one tree in the workspace, so it grows with each sequence number. On
  // failure the envelope served before stays in place and the caller gets a default manifest.
  auto published = PublishToTree(server_, key_, directory, archive, workspace_ / "tree", sequence, patch_);
  if (!published) return {};
  ServeEnvelope(ReadFile(published->envelope));
  return published->manifest;
}

void ReleaseService::ServeEnvelope(const std::string& envelope) {
  envelope_ = envelope;
  // Replaces the envelope of the release published before; archives routed earlier stay reachable.
  server_.Route(kManifestPath, Reply::Ok(envelope));
}

}  // namespace updater::testing
