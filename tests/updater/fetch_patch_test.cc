#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "internal/releases/entry_index.h"
#include "internal/releases/patch_file.h"
#include "internal/releases/sha256.h"
#include "internal/store/layout.h"
#include "internal/updater/fetch_patch.h"
#include "tests/updater/fetch_changed_fixture.h"
#include "tools/release/entry_index.h"
#include "tools/release/pack.h"
#include "tools/release/patch_file.h"
#include "tools/release/tree.h"

namespace updater {
namespace {

class FetchPatchTest : public FetchChangedTest {
 public:
  std::int64_t PatchBytes(const tool::Published& published) const { return server_.BytesSent(Route(*published.patch)); }

  // A new installation and an empty tree for `round`, and two copies of the game to change.
  std::pair<fs::path, fs::path> Afresh(int round) {
    updater_.Root = dir() / ("root-" + std::to_string(round));
    fs::remove_all(tree());
    return {Game("game-" + std::to_string(round)), Game("patched-" + std::to_string(round))};
  }

  // Releases 1 and 2 of `game` and `patched`, 1 installed.
  tool::Published Releases(const fs::path& game, const fs::path& patched) {
    fs::remove(dir() / "release-1.zip");
    fs::remove(dir() / "release-2.zip");
    Publish(1, game, true);
    EXPECT_TRUE(Run(0));
    tool::Published patch = Publish(2, patched, true);
    EXPECT_TRUE(patch.patch) << "a patch from the release before";
    return patch;
  }

  // Serves the index of `published` with its patch fields changed by `change`, signed.
  void ServeIndexWithPatch(const tool::Published& published, const std::function<void(releases::EntryIndex&)>& change) {
    auto index = releases::VerifyEntryIndex(ReadFile(*published.index), key_.Keys());
    ASSERT_TRUE(index);
    change(*index);
    Serve(*published.index, Reply::Ok(**tool::SignEntryIndex(*index, key_.key())));
  }
};

// From the release before, the patch file is all there is to fetch, and the
// release is what unpacking its archive gives: files changed in place, a
// large file with bytes inserted, files added and removed, modes changed.
TEST_F(FetchPatchTest, ThePatchFromTheReleaseBeforeIsAllAnUpdateFetches) {
  struct Case {
    const char* name;
    void (*patch)(const fs::path& game);
  } cases[] = {
      {"one changed file", [](const fs::path& game) { Write(game / "data/levels/one.txt", "level one, fixed"); }},
      {"bytes inserted into the pack",
       [](const fs::path& game) {
         std::string pack = RandomBytes(kPackSize, 1);
         pack.insert(1000, RandomBytes(5000, 9));
         Write(game / "Quellstorm.pck", pack);
       }},
      {"a file added, one removed, one renamed",
       [](const fs::path& game) {
         Write(game / "data/new.txt", "new");
         fs::remove(game / "data/levels/two.txt");
         fs::rename(game / "data/levels/one.txt", game / "data/first.txt");
       }},
      {"execute bits set and cleared",
       [](const fs::path& game) {
         fs::permissions(game / "data/levels/one.txt", fs::perms(0755));
         Write(game / "Quellstorm.exe", "game 2", fs::perms(0644));
       }},
      {"a directory added, one emptied",
       [](const fs::path& game) {
         fs::create_directories(game / "mods/empty");
         fs::remove_all(game / "data/levels");
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [game, patched] = Afresh(++round);
    c.patch(patched);
    const tool::Published patch = Releases(game, patched);
    ASSERT_TRUE(patch.patch);

    auto result = Run(1);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(Fetched(patch), 0) << "nothing of the archive";
    EXPECT_EQ(PatchBytes(patch), static_cast<std::int64_t>(fs::file_size(*patch.patch)));
    EXPECT_EQ(Contents(updater_.Store().directory(patch.manifest)), Unpacked(patch));
    EXPECT_TRUE(fs::is_empty(updater_.Root / kDownloadsDirectory));
  }
}

// A patch file that is not what the index names, or that makes other files
// than the index says, is refused by its hashes: the update takes the ranges
// instead and installs the release as its archive holds it.
TEST_F(FetchPatchTest, APatchThatIsNotWhatTheIndexSaysFallsBackToTheRanges) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& patch, const std::string& other)> serve;
    bool sign;  // an index that names the file served, signed
    std::string_view reason;
  } cases[] = {
      {"a byte changed",
       [](const std::string& patch, const std::string&) {
         std::string changed = patch;
         changed[changed.size() - 3] ^= 1;
         return changed;
       },
       false, "patch file does not match the entry index"},
      {"cut short", [](const std::string& patch, const std::string&) { return patch.substr(0, patch.size() - 1); },
       false, "ranged answer refused"},
      {"a patch of the same files that makes others, signed",
       [](const std::string&, const std::string& other) { return other; }, true, kPatchMismatch},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [game, patched] = Afresh(++round);
    Write(patched / "data/levels/one.txt", "level one, fixed");
    Write(patched / "data/new.bin", RandomBytes(4000, 3));
    const tool::Published patch = Releases(game, patched);
    ASSERT_TRUE(patch.patch);

    // Another patch from the same release, for a release of the same names with other bytes.
    const fs::path other_game = Game("other-" + std::to_string(round));
    Write(other_game / "data/levels/one.txt", "level one, other");
    Write(other_game / "data/new.bin", RandomBytes(4000, 4));
    const fs::path other_archive = dir() / ("other-" + std::to_string(round) + ".zip");
    ASSERT_TRUE(tool::Pack(other_game, other_archive));
    std::string other;
    auto made = tool::MakePatchFile(dir() / "release-1.zip", other_archive, releases::kWindowsPlatform,
                                    [&](std::span<const std::byte> piece) {
                                      other.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                                      return Status{};
                                    });
    ASSERT_TRUE(made) << made.error().message();

    const std::string served = c.serve(ReadFile(*patch.patch), other);
    Serve(*patch.patch, Reply::File(served));
    if (c.sign) {
      ServeIndexWithPatch(patch, [&](releases::EntryIndex& index) {
        index.PatchSize = served.size();
        index.PatchSHA256 = releases::Sha256Hex(served);
      });
    }
    RunLog log = RunLog::Open(updater_.Root);
    updater_.Log = &log;
    auto result = Run(1);
    updater_.Log = nullptr;
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(Contents(updater_.Store().directory(patch.manifest)), Unpacked(patch));
    EXPECT_FALSE(AskedWhole(patch)) << "the ranges, not the whole archive";
    const std::string text = ReadFile(updater_.Root / kLogFile);
    EXPECT_NE(text.find("fetch-changed: patch: " + std::string(c.reason) + "\n"), std::string::npos) << text;
    EXPECT_TRUE(fs::is_empty(updater_.Root / kDownloadsDirectory));
  }
}

// A player who changed a file of the game no longer has the release the
// patch applies to: it is not fetched at all.
TEST_F(FetchPatchTest, AnInstallThePlayerChangedFetchesNoPatch) {
  const fs::path game = Game("game");
  const fs::path patched = Game("patched");
  Write(patched / "data/levels/one.txt", "level one, fixed");
  const tool::Published patch = Releases(game, patched);
  const auto active = updater_.Active();
  ASSERT_TRUE(active);
  Write(fs::path(active->Directory) / "data/levels/two.txt", "level two, modded");

  auto result = Run(1);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(PatchBytes(patch), 0);
  EXPECT_EQ(Contents(updater_.Store().directory(patch.manifest)), Unpacked(patch));
}

// A transfer of the patch that breaks off keeps what arrived, and the next
// run asks for the rest.
TEST_F(FetchPatchTest, ACutTransferOfThePatchGoesOnWhereItStopped) {
  const fs::path game = Game("game");
  const fs::path patched = Game("patched");
  Write(patched / "data/new.bin", RandomBytes(std::size_t{3} << 20, 5));
  const tool::Published patch = Releases(game, patched);
  const std::string bytes = ReadFile(*patch.patch);
  Reply cut = Reply::File(bytes);
  cut.declared_length = static_cast<std::int64_t>(bytes.size());
  cut.tamper_range = [](std::size_t, std::string& part, std::string&) { part.resize(part.size() / 2); };
  Serve(*patch.patch, cut);
  EXPECT_FALSE(Run(1));
  Serve(*patch.patch, Reply::File(bytes));

  auto result = Run(1);
  ASSERT_TRUE(result) << result.error().message();
  const auto ranges = server_.Ranges(Route(*patch.patch));
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "bytes=0-" + std::to_string(bytes.size() - 1));
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(bytes.size() / 2) + "-" + std::to_string(bytes.size() - 1));
  EXPECT_EQ(Fetched(patch), 0);
  EXPECT_EQ(Contents(updater_.Store().directory(patch.manifest)), Unpacked(patch));
  EXPECT_TRUE(fs::is_empty(updater_.Root / kDownloadsDirectory));
}

}  // namespace
}  // namespace updater
