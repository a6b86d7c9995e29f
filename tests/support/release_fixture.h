#ifndef UPDATER_TESTS_SUPPORT_RELEASE_FIXTURE_H_
#define UPDATER_TESTS_SUPPORT_RELEASE_FIXTURE_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/releases/entry_index.h"
#include "internal/releases/keys.h"
#include "internal/releases/manifest.h"
#include "tests/support/https_server.h"
#include "tests/support/signing.h"
#include "tools/release/publish.h"

namespace updater::testing {

// The committed key that the `updater-testkeys` program trusts.
std::filesystem::path TestReleaseKeyPath();

// The stand-in game built from tools/sample_game.cc.
std::filesystem::path SampleGamePath();

// Writes at `path` a small game for tests that install releases hundreds of
// times (a sanitizer build's sample game is megabytes): a script that runs
// the sample game in its own process, then `padding` bytes of text that
// deflate poorly, the same every time, so that a download of it takes a few
// reads and is the same from one release to the next. POSIX only.
void WriteSampleGameLauncher(const std::filesystem::path& path, std::size_t padding);

// Packs `game` into `archive` with the release tool, publishes it as release
// `sequence` for windows-amd64 into `tree` at `server`'s origin, and serves
// every file of the tree as a static host does (ranges too); with `patch`,
// also the patch from the release the tree served. Nothing, with a test
// failure, when packing or publishing fails.
std::optional<tool::Published> PublishToTree(HttpsServer& server, const SigningKey& key,
                                             const std::filesystem::path& game, const std::filesystem::path& archive,
                                             const std::filesystem::path& tree, std::uint64_t sequence,
                                             bool patch = true);

// The signed entry index of `published`, verified with `keys`, with its
// entry pages put back in it: every entry's record, digest and chunk list
// pages, as a client that fetched them all would have them.
releases::EntryIndex ReadWholeIndex(const tool::Published& published, const releases::Keys& keys);

// What a ReleaseService packs and where it listens.
struct ReleaseServiceOptions {
  std::filesystem::path game = SampleGamePath();  // packed as the release's Quellstorm.exe
  std::string address = "127.0.0.1";              // of its server, and so of the gateway origin
  std::int64_t pack_size = 0;                     // when above 0, the data pack holds this many pseudo-random bytes
  int small_files = 0;  // more files of a few bytes, a hundred to a directory, for many-entry releases
  // The pack is the same bytes in every release but for a stretch each
  // release writes anew, as a game patch changes a pack.
  bool patched_pack = false;
  // Archives are packed and published by the release tool, with their entry
  // index and chunk list, instead of Info-ZIP's archive alone.
  bool release_tool = false;
  // With the release tool, each release also gets the patch from the one before.
  bool patch = false;
};

// A release service on a local HTTPS server: it builds real release archives
// around the sample game (with the Info-ZIP `zip` tool, or the release tool),
// signs their manifests and serves both the way the production service does.
class ReleaseService {
 public:
  // `workspace` receives the release directories and archives.
  ReleaseService(std::filesystem::path workspace, const testing::SigningKey& key,
                 const ReleaseServiceOptions& options = {});

  HttpsServer& server() { return server_; }
  std::string gateway() const { return server_.origin(); }
  const std::filesystem::path& ca_bundle() const { return server_.ca_bundle(); }

  // Builds release `sequence` for windows-amd64, whose game behaves as
  // `mode` (see tools/sample_game.cc), and makes it the newest one served.
  // Returns its verified-shape manifest and keeps its envelope in `envelope()`.
  releases::Manifest Publish(std::uint64_t sequence, std::string_view mode = "ready");

  // Serves `envelope` as the newest manifest.
  void ServeEnvelope(const std::string& envelope);

  // The files of release `sequence` as they were packed.
  std::filesystem::path ReleaseFiles(std::uint64_t sequence) const;
  // The archive of release `sequence`, and the path the server answers it at.
  std::filesystem::path Archive(std::uint64_t sequence) const;
  static std::string ArchiveRoute(std::uint64_t sequence);

  const std::string& envelope() const { return envelope_; }
  static constexpr const char* kManifestPath = "/api/v1/releases/beta/windows-amd64";

 private:
  releases::Manifest PublishWithTool(std::uint64_t sequence, const std::filesystem::path& directory,
                                     const std::filesystem::path& archive);

  std::filesystem::path workspace_;
  const testing::SigningKey& key_;
  std::filesystem::path game_;
  std::int64_t pack_size_;
  int small_files_;
  bool patched_pack_;
  bool release_tool_;
  bool patch_;
  HttpsServer server_;
  std::string envelope_;
};

}  // namespace updater::testing

#endif  // UPDATER_TESTS_SUPPORT_RELEASE_FIXTURE_H_
