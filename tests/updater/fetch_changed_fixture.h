#ifndef UPDATER_TESTS_UPDATER_FETCH_CHANGED_FIXTURE_H_
#define UPDATER_TESTS_UPDATER_FETCH_CHANGED_FIXTURE_H_

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/fs.h"
#include "internal/releases/entry_index.h"
#include "internal/store/layout.h"
#include "internal/store/records.h"
#include "internal/store/run_log.h"
#include "internal/updater/extract.h"
#include "internal/updater/updater.h"
#include "tests/support/files.h"
#include "tests/support/https_server.h"
#include "tests/support/release_fixture.h"
#include "tests/support/signing.h"
#include "tests/support/temp_dir.h"
#include "tools/release/entry_index.h"
#include "tools/release/publish.h"
#include "tools/release/tree.h"

namespace updater {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::ReadFile;
using testing::Reply;
using testing::WriteFile;

inline constexpr std::size_t kPackSize = 256 << 10;

inline std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

inline void Write(const fs::path& path, std::string_view text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  WriteFile(path, text);
  fs::permissions(path, perms);
}

// Every file and directory below `root` with its type, permissions and
// contents; the copy of the manifest aside, which is not unpacked.
inline std::map<std::string, std::string> Contents(const fs::path& root) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).generic_string();
    if (name == kReleaseManifestFile) continue;
    const auto status = fs::symlink_status(entry.path());
    std::string value = std::to_string(static_cast<unsigned>(status.permissions()));
    value += fs::is_directory(status) ? " directory" : " file " + ReadFile(entry.path());
    contents.emplace(name, std::move(value));
  }
  return contents;
}

// Releases made by the release tool from real directories and served the way
// a static host serves a tree (answering ranges); an installation that
// updates from them.
class FetchChangedTest : public testing::TempDirTest {
 public:  // the cases' tampering reaches the service through the fixture
  void SetUp() override {
    updater_.Root = dir() / "root";
    updater_.Gateway = server_.origin();
    updater_.Platform = releases::kWindowsPlatform;
    updater_.Keys = key_.Keys();
    updater_.Client = Client{.ca_bundle = server_.ca_bundle()};
  }

  // A game: what a release needs, a large pack, a small data file and an empty directory.
  fs::path Game(const std::string& name) {
    const fs::path game = dir() / name;
    Write(game / "Quellstorm.exe", "game", fs::perms(0755));
    Write(game / "QuellstormUpdater.exe", "updater", fs::perms(0755));
    Write(game / "Quellstorm.pck", RandomBytes(kPackSize, 1));
    Write(game / "data/levels/one.txt", "level one");
    Write(game / "data/levels/two.txt", "level two");
    fs::create_directories(game / "saves");
    return game;
  }

  // Packs `game`, publishes it as `sequence` and serves the tree; without a
  // patch from the release before unless asked, as the ranges are what most
  // cases here are about.
  tool::Published Publish(std::uint64_t sequence, const fs::path& game, bool patch = false) {
    const fs::path archive = dir() / ("release-" + std::to_string(sequence) + ".zip");
    auto published = testing::PublishToTree(server_, key_, game, archive, tree(), sequence, patch);
    if (!published) return {};
    EXPECT_TRUE(published->index);
    return *published;
  }

  void Serve(const fs::path& file, Reply reply) { server_.Route(Route(file), std::move(reply)); }

  fs::path tree() const { return dir() / "tree"; }

  // Serves a correctly signed index of `published` in which the entry `name`
  // ends in "x" instead of its last letter: the archive itself is unchanged.
  void ServeIndexNamingOtherwise(const tool::Published& published, std::string_view name) {
    auto index = tool::MakeEntryIndex(published.archive, published.manifest);
    ASSERT_TRUE(index);
    std::string& directory = index->Directory.data;
    const std::size_t at = directory.find(name);
    ASSERT_NE(at, std::string::npos);
    directory[at + name.size() - 1] = 'x';
    Serve(*published.index, Reply::Ok(**tool::SignEntryIndex(*index, key_.key())));
  }

  void ServeRangesWrongly(
      const tool::Published& published,
      std::function<void(std::size_t first, std::string& part, std::string& content_range)> tamper) {
    Reply reply = Reply::File(ReadFile(published.archive));
    reply.tamper_range = std::move(tamper);
    Serve(published.archive, std::move(reply));
  }

  std::expected<Result, Error> Run(std::uint64_t current) {
    reports_.clear();
    return updater_.Prepare(Context::Background(), current,
                            [this](std::string_view state, std::int64_t done, std::int64_t total) {
                              reports_.push_back({std::string(state), done, total});
                            });
  }

  // Prepares `patch` over release `current` with the log on, expecting the
  // changed parts given up for the whole archive for `reason` (as the log
  // gives it) and the release installed as the archive holds it; the log.
  std::string FallsBack(const tool::Published& patch, std::uint64_t current, std::string_view reason) {
    RunLog log = RunLog::Open(updater_.Root);
    updater_.Log = &log;
    auto result = Run(current);
    updater_.Log = nullptr;
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_TRUE(AskedWhole(patch)) << "the whole archive";
    EXPECT_EQ(Contents(updater_.Store().directory(patch.manifest)), Unpacked(patch));
    // The log shows support why the changed entries were not enough.
    std::string text = ReadFile(updater_.Root / kLogFile);
    EXPECT_NE(text.find("fetch-changed: " + std::string(reason) + "\n"), std::string::npos) << text;
    return text;
  }

  std::string Route(const fs::path& file) const { return "/" + fs::relative(file, tree()).generic_string(); }
  // The body bytes the server sent of the archive of `published`.
  std::int64_t Fetched(const tool::Published& published) const { return server_.BytesSent(Route(published.archive)); }
  // Whether the archive of `published` was asked for whole (without a range).
  bool AskedWhole(const tool::Published& published) const {
    const auto ranges = server_.Ranges(Route(published.archive));
    return std::ranges::find(ranges, "") != ranges.end();
  }

  // What unpacking the whole archive gives.
  std::map<std::string, std::string> Unpacked(const tool::Published& published) {
    const fs::path payload = dir() / ("unpacked-" + std::to_string(published.manifest.Sequence));
    fs::remove_all(payload);
    fs::create_directories(payload);
    EXPECT_TRUE(extract(published.archive, payload, published.manifest.UnpackedSize, "windows-amd64"));
    return Contents(payload);
  }

  struct Report {
    std::string state;
    std::int64_t done;
    std::int64_t total;
  };

  HttpsServer server_;
  testing::SigningKey key_;
  Updater updater_;
  std::vector<Report> reports_;
};

}  // namespace updater

#endif  // UPDATER_TESTS_UPDATER_FETCH_CHANGED_FIXTURE_H_
