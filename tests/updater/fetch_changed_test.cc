/*
 * Runs an updater against a local test server and checks that going from an installed release to a
 * newer one costs only the parts that differ, yet gives the same tree as unpacking the whole
 * archive. Most tests publish a game tree, install it with a run from 0, publish a patched tree
 * and run again from the installed number. What the server sent and what the store holds are then
 * compared with the published archive. Tests that tamper with served files do so after publishing
 * and before the run that reads them, since the server must already have the files they replace.
 */
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/fs.h"
#include "internal/releases/chunks.h"
#include "internal/releases/entry_index.h"
#include "internal/store/layout.h"
#include "internal/store/records.h"
#include "internal/store/run_log.h"
#include "internal/updater/extract.h"
#include "internal/updater/ranges.h"
#include "internal/updater/updater.h"
#include "tests/support/files.h"
#include "tests/updater/fetch_changed_fixture.h"
#include "tests/support/https_server.h"
#include "tests/support/release_fixture.h"
#include "tests/support/signing.h"
#include "tests/support/temp_dir.h"
#include "tools/release/entry_index.h"
#include "tools/release/publish.h"
#include "tools/release/tree.h"

namespace updater {
namespace {

TEST_F(FetchChangedTest, PatchesFetchOnlyWhatChangedAndGiveWhatAFullUnpackGives) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as no lambda in this table captures anything. It edits
    // the patched tree before that tree is published, so the one edit is the whole difference
    // between the two releases.
    void (*patch)(const fs::path& game);
  } cases[] = {
      {"one changed file", [](const fs::path& game) { Write(game / "data/levels/one.txt", "level one, fixed"); }},
      {"a renamed file",
       [](const fs::path& game) { fs::rename(game / "data/levels/one.txt", game / "data/levels/first.txt"); }},
      {"a deleted file", [](const fs::path& game) { fs::remove(game / "data/levels/one.txt"); }},
      {"an executable bit set",
       [](const fs::path& game) { fs::permissions(game / "data/levels/one.txt", fs::perms(0755)); }},
      {"a new empty directory", [](const fs::path& game) { fs::create_directories(game / "mods/empty"); }},
  };
  // Rises across all cases and is never reset, so no two releases share a number. The first case
  // uses directories ending in 0 and publishes 1 and 2; the second uses directories ending in 2
  // and publishes 3 and 4, then runs from 3.
  std::uint64_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case keeps files installed by an earlier case out of reach. Otherwise a
    // case could reuse them and fetch less than its own change costs.
    updater_.Root = dir() / ("root-" + std::to_string(sequence));
    const fs::path game = Game("game-" + std::to_string(sequence));
    const fs::path patched = Game("patched-" + std::to_string(sequence));
    c.patch(patched);

    Publish(++sequence, game);
    ASSERT_TRUE(Run(0));
    const tool::Published patch = Publish(++sequence, patched);
    auto result = Run(sequence - 1);
    ASSERT_TRUE(result) << result.error().message();

    // Far less than the archive, nothing at all when no file's bytes changed:
    // the pack alone, which did not change, is most of it.
    EXPECT_FALSE(AskedWhole(patch));
    EXPECT_LT(Fetched(patch), patch.manifest.Size / 4);
    // The byte count alone would also pass for an update that fetched too little, so the installed
    // tree is compared with a full unpack of the same archive.
    EXPECT_EQ(Contents(updater_.Store().directory(patch.manifest)), Unpacked(patch));
  }
}

// Changed files scattered among unchanged ones: each is fetched on its own,
// the bytes between them never, and all the requests share one connection.
TEST_F(FetchChangedTest, ScatteredChangesCostTheirOwnBytesOverAFewConnections) {
  const fs::path game = Game("game");
  const fs::path patched = Game("patched");
  constexpr int kFiles = 400;
  // Files 0, 20, 40 and so on up to 380 change, which makes 400 / 20 = 20 changed files with 19
  // unchanged ones between each pair in number order.
  constexpr int kEvery = 20;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "data/many/" + std::to_string(i) + ".bin";
    Write(game / name, RandomBytes(2048, 100 + i));
    // The seed decides the bytes. Unchanged files use 100 to 499 in both trees and changed ones
    // use 1000 to 1380, so the ranges do not meet and no changed file can be taken from another
    // file that is already installed. Random bytes also hardly deflate, which keeps the cost of
    // each file near its 2048 bytes.
    Write(patched / name, RandomBytes(2048, i % kEvery == 0 ? 1000 + i : 100 + i));
  }
  Publish(1, game);
  ASSERT_TRUE(Run(0));
  const tool::Published patch = Publish(2, patched);
  // Read after the first install, so that the difference taken below counts only the connections
  // the update itself opens.
  const int connections = server_.Connections();
  auto result = Run(1);
  ASSERT_TRUE(result) << result.error().message();

  // One range per changed file, or fewer where the archive holds two side by side.
  const auto ranges = server_.Ranges(Route(patch.archive));
  EXPECT_LE(ranges.size(), static_cast<std::size_t>(kFiles / kEvery));
  // More than 10 ranges for 20 files shows that the updater did not join distant changes into a
  // few long ranges. The byte limit below says the same from the other side: 20 * 2300 = 46000
  // bytes, where the contents alone take 20 * 2048 = 40960, so about 250 bytes are left for each
  // file's header and name and none for a neighbour's contents.
  EXPECT_GT(ranges.size(), static_cast<std::size_t>(kFiles / kEvery / 2));
  EXPECT_FALSE(AskedWhole(patch));
  // Each changed file's bytes, its local header and name: a little over 2 KiB.
  EXPECT_LT(Fetched(patch), kFiles / kEvery * 2300);
  EXPECT_LE(server_.Connections() - connections, 2 + static_cast<int>(kRangesInFlight))
      << "the manifest's, the index's and one for each range in flight";
  EXPECT_EQ(Contents(updater_.Store().directory(patch.manifest)), Unpacked(patch));
}

// A release of many files lists them in pages: a client that lacks a few
// fetches the pages that hold those and no other.
TEST_F(FetchChangedTest, AFewChangedFilesAmongManyCostOnlyTheirPages) {
  const fs::path game = Game("game");
  const fs::path patched = Game("patched");
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) {
    // A hundred files to a directory: file 300 goes to data/many/3/300.txt and file 1999 to
    // data/many/19/1999.txt. The new file written after the loop lands in directory 3, where file
    // 300 goes missing.
    const std::string name = "data/many/" + std::to_string(i / 100) + "/" + std::to_string(i) + ".txt";
    Write(game / name, "file " + std::to_string(i));
    // Four rewritten, one gone, one new beside it.
    if (i == 300) continue;
    // The remainder test picks files 7, 507, 1007 and 1507, which lie far apart in the numbering,
    // so the changes do not all gather in one stretch of the listing. File 300 has already been
    // written to the old tree when the loop skips it here, which is what makes it a deletion.
    Write(patched / name, "file " + std::to_string(i) + (i % 500 == 7 ? " patched" : ""));
  }
  Write(patched / "data/many/3/new.txt", "a new file");
  Publish(1, game);
  ASSERT_TRUE(Run(0));
  const tool::Published patch = Publish(2, patched);
  auto result = Run(1);
  ASSERT_TRUE(result) << result.error().message();

  EXPECT_FALSE(AskedWhole(patch));
  const std::int64_t pages = server_.BytesSent(Route(*patch.entry_pages));
  const auto all_pages = static_cast<std::int64_t>(fs::file_size(*patch.entry_pages));
  // Some page bytes must have been sent, or the upper limit that follows would also hold for a
  // client that never asked for the pages and the test would prove nothing about them.
  EXPECT_GT(pages, 0);
  EXPECT_LT(pages, all_pages / 10) << pages << " of " << all_pages << " bytes of entry pages";
  EXPECT_LT(static_cast<std::int64_t>(fs::file_size(*patch.index)), all_pages / 4)
      << "the signed index names pages, not entries";
  EXPECT_EQ(Contents(updater_.Store().directory(patch.manifest)), Unpacked(patch));
}

// Release 2 leaves one.txt as release 1 had it, so comparing the two releases calls it unchanged.
// The copy on disk is overwritten with "level 1!!", nine bytes like "level one", so its size does
// not give it away either. Only looking at the installed bytes shows that it cannot be reused, and
// the new install must hold the published text again.
TEST_F(FetchChangedTest, AFileThePlayerChangedIsFetchedNotReused) {
  const fs::path game = Game("game");
  const fs::path patched = Game("patched");
  Write(patched / "data/levels/two.txt", "level 2");
  const tool::Published first = Publish(1, game);
  ASSERT_TRUE(Run(0));
  // The same size and name, other bytes.
  WriteFile(updater_.Store().directory(first.manifest) / "data/levels/one.txt", "level 1!!");
  const tool::Published patch = Publish(2, patched);
  auto result = Run(1);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(AskedWhole(patch));
  EXPECT_GT(Fetched(patch), 0);
  EXPECT_LT(Fetched(patch), patch.manifest.Size / 4);
  EXPECT_EQ(ReadFile(updater_.Store().directory(patch.manifest) / "data/levels/one.txt"), "level one");
  EXPECT_EQ(Contents(updater_.Store().directory(patch.manifest)), Unpacked(patch));
}

TEST_F(FetchChangedTest, FallsBackToTheWholeArchiveAndStillInstallsWhatItHolds) {
  using Tamper =
      std::function<void(FetchChangedTest & test, const tool::Published& first, const tool::Published& patch)>;
  struct Case {
    const char* name;
    const char* reason;  // as the log gives it
    // Set for the one case that has no tamper: everything served is as published, and the amount
    // of change alone must make the updater take the whole archive.
    bool change_pack;    // most of the archive changes
    Tamper tamper;
  } cases[] = {
      {"most of the release changed", "most of the release changed", true, {}},
      {"no index", "entry index: update service unavailable; try again", false,
       [](FetchChangedTest& test, const tool::Published&, const tool::Published& patch) {
         test.Serve(*patch.index, Reply::Status(404));
       }},
      {"an index signed with another key", "entry index: release signature verification failed", false,
       [](FetchChangedTest& test, const tool::Published&, const tool::Published& patch) {
         const testing::SigningKey other;
         // The index is rebuilt from the real archive and manifest, so its contents are right and
         // the signature is the one thing that can be refused.
         auto index = tool::MakeEntryIndex(patch.archive, patch.manifest);
         ASSERT_TRUE(index);
         test.Serve(*patch.index, Reply::Ok(**tool::SignEntryIndex(*index, other.key())));
       }},
      {"the index of another archive", "entry index does not match the release", false,
       [](FetchChangedTest& test, const tool::Published& first, const tool::Published& patch) {
         // This index is the one published for release 1, so the expected reason is that it
         // belongs to another release and not that its signature fails.
         test.Serve(*patch.index, Reply::Ok(ReadFile(*first.index)));
       }},
      {"an index that names an entry the archive does not have", "local header does not match the entry index", false,
       [](FetchChangedTest& test, const tool::Published&, const tool::Published& patch) {
         test.ServeIndexNamingOtherwise(patch, "data/levels/one.txt");
       }},
      {"an index that leaves out the game pack", "entry index leaves out the entry point, game pack or updater", false,
       [](FetchChangedTest& test, const tool::Published&, const tool::Published& patch) {
         test.ServeIndexNamingOtherwise(patch, "Quellstorm.pck");
       }},
      {"entry pages that are not what the index names", "entry pages do not match the entry index", false,
       [](FetchChangedTest& test, const tool::Published&, const tool::Published& patch) {
         auto index = releases::VerifyEntryIndex(ReadFile(*patch.index), test.key_.Keys());
         ASSERT_TRUE(index);
         std::string pages = ReadFile(*patch.entry_pages);
         // The page table runs from this offset to the end of the file, with the pages themselves
         // before it. It is read here only to find where each page starts.
         auto refs = releases::ReadPageTable(*index, std::string_view(pages).substr(index->PageTableOffset));
         ASSERT_TRUE(refs);
         std::uint64_t at = 0;
         // The pages lie one after another from offset 0, so adding up their sizes gives each
         // start, and the digests of a page follow its records. One bit is flipped in every page
         // because the test does not know which page the client will ask for. The table stays as
         // it was, so the fault shows in the pages.
         for (const releases::EntryPageRef& ref : *refs) {
           pages[at + ref.records] ^= 1;  // the first digest of every page
           at += ref.size();
         }
         test.Serve(*patch.entry_pages, Reply::File(pages));
       }},
      {"a page table that is not the index's", "entry pages do not match the entry index", false,
       [](FetchChangedTest& test, const tool::Published&, const tool::Published& patch) {
         std::string pages = ReadFile(*patch.entry_pages);
         // The last byte of the file lies in the page table, so here the pages are intact and the
         // table is what fails to match.
         pages.back() ^= 1;
         test.Serve(*patch.entry_pages, Reply::File(pages));
       }},
      {"no entry pages", "ranged answer refused", false,
       [](FetchChangedTest& test, const tool::Published&, const tool::Published& patch) {
         test.Serve(*patch.entry_pages, Reply::Status(404));
       }},
      {"entry pages cut short", "ranged answer refused", false,
       [](FetchChangedTest& test, const tool::Published&, const tool::Published& patch) {
         const std::string pages = ReadFile(*patch.entry_pages);
         test.Serve(*patch.entry_pages, Reply::File(pages.substr(0, pages.size() - 1)));
       }},
      {"a server that ignores ranges", "ranged answer refused", false,
       [](FetchChangedTest& test, const tool::Published&, const tool::Published& patch) {
         // The body is the right archive, sent whole as a chunked answer. Its bytes are correct,
         // yet it must be refused as an answer to a range, because the updater would otherwise
         // take the start of the archive for the part it asked for.
         test.Serve(patch.archive, Reply{.body = ReadFile(patch.archive), .chunked = true});
       }},
      // A server that answers a range wrongly; the whole archive, asked
      // for without a range, it serves as it is.
      {"a range answered with a byte more", "ranged answer refused", false,
       [](FetchChangedTest& test, const tool::Published&, const tool::Published& patch) {
         test.ServeRangesWrongly(patch, [](std::size_t, std::string& part, std::string&) { part.push_back('x'); });
       }},
      {"a range answered with a byte fewer", "ranged answer refused", false,
       [](FetchChangedTest& test, const tool::Published&, const tool::Published& patch) {
         test.ServeRangesWrongly(patch, [](std::size_t, std::string& part, std::string&) { part.pop_back(); });
       }},
      {"a range answered with other bytes", "data/levels/one.txt: Zip archive inconsistent", false,
       [](FetchChangedTest& test, const tool::Published&, const tool::Published& patch) {
         // The length and the Content-Range stay right, so the answer is accepted as a range. The
         // flipped bit is found only when the entry is unpacked, which is why the reason names the
         // file and not the request.
         test.ServeRangesWrongly(patch, [](std::size_t, std::string& part, std::string&) { part.back() ^= 1; });
       }},
      {"a range answered as another range", "ranged answer refused", false,
       [](FetchChangedTest& test, const tool::Published&, const tool::Published& patch) {
         const std::string archive = ReadFile(patch.archive);
         // The archive is captured by copy because the callback is used when the updater runs,
         // after this tamper function has returned and its local string is gone. For a request of
         // bytes 100 to 199, first is 100 and last is 199; the answer carries bytes 101 to 200 and
         // says so. It is consistent in itself and has the right length, so only comparing it with
         // the request reveals it.
         test.ServeRangesWrongly(patch, [archive](std::size_t first, std::string& part, std::string& content_range) {
           // The part one byte further on, and a Content-Range that says so.
           const std::size_t last = first + part.size() - 1;
           // Left as it is otherwise: the range path then succeeds, which the case sees.
           if (last + 1 >= archive.size()) return;
           part = archive.substr(first + 1, part.size());
           content_range = "bytes " + std::to_string(first + 1) + "-" + std::to_string(last + 1) + "/" +
                           std::to_string(archive.size());
         });
       }},
  };
  std::uint64_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updater_.Root = dir() / ("root-" + std::to_string(sequence));
    const fs::path game = Game("game-" + std::to_string(sequence));
    const fs::path patched = Game("patched-" + std::to_string(sequence));
    Write(patched / "data/levels/one.txt", "level one, fixed");
    if (c.change_pack) Write(patched / "Quellstorm.pck", RandomBytes(kPackSize, 2));

    const tool::Published first = Publish(++sequence, game);
    ASSERT_TRUE(Run(0));
    const tool::Published patch = Publish(++sequence, patched);
    // The first case leaves the function empty, and calling an empty std::function throws.
    if (c.tamper) c.tamper(*this, first, patch);
    // The reason must appear in the log, not just any fallback, so that a case cannot pass because
    // something else went wrong first. The 200 looked for afterwards, with the full size, marks a
    // request without a range, as a served range would be a 206.
    const std::string text = FallsBack(patch, sequence - 1, c.reason);
    // And the request that replaced them.
    EXPECT_NE(text.find("GET " + patch.manifest.URL + ": 200, " + std::to_string(patch.manifest.Size) + " bytes in "),
              std::string::npos)
        << text;
  }
}

// One progress story per prepare, whatever way it takes: the states come in
// their order, each once, and within a state the total stays and the count
// never goes back, through a full download, one that gives up the changed
// entries for the whole archive and is cut, the resumed download after it,
// and one that fetches only the changed entries.
TEST_F(FetchChangedTest, EveryPrepareTellsOneProgressStoryAGameCanDraw) {
  // Checks the reports of the latest run, so it has to be called after each run. reports_ must
  // hold that run alone: a second "checking" after an "installing" would fail the order check. The
  // ASSERT inside leaves only this lambda, not the test.
  auto story_problems = [&](const std::string& run) {
    static constexpr std::string_view kOrder[] = {"checking", "downloading", "verifying", "installing"};
    std::cout << run << ":";
    std::size_t at = 0;
    for (std::size_t i = 0; i < reports_.size(); ++i) {
      const auto& r = reports_[i];
      std::cout << " " << r.state << " " << r.done << "/" << r.total << (i + 1 < reports_.size() ? "," : "\n");
      const auto state = std::ranges::find(kOrder, r.state);
      ASSERT_NE(state, std::end(kOrder)) << run << ": " << r.state;
      const auto index = static_cast<std::size_t>(state - std::begin(kOrder));
      // Positions in kOrder may stay or rise but never fall. Checking, downloading, verifying,
      // downloading gives 0, 1, 2, 1 and fails at the last step, so a state that was left cannot
      // return. Skipping a state is allowed, as a run need not pass through all four.
      EXPECT_GE(index, at) << run << ": " << r.state << " after a later state";
      at = index;
      EXPECT_TRUE(0 <= r.done && r.done <= r.total) << run << ": " << r.state << " " << r.done << "/" << r.total;
      // Totals and counts are compared only inside one state. On entering a new state both may
      // start afresh, so a count that drops from a full download to the beginning of verifying is
      // not a step back.
      if (i > 0 && reports_[i - 1].state == r.state) {
        EXPECT_EQ(r.total, reports_[i - 1].total) << run << ": the total of " << r.state << " changed";
        EXPECT_GE(r.done, reports_[i - 1].done) << run << ": " << r.state << " went back";
      }
    }
  };
  const fs::path game = Game("game");
  Publish(1, game);
  auto result = Run(0);
  ASSERT_TRUE(result) << result.error().message();
  story_problems("full");
  ASSERT_EQ(reports_.back().state, "installing");

  // Most of release 2 changed: the changed entries are given up for the
  // whole archive, whose connection drops halfway.
  const fs::path second = Game("second");
  Write(second / "Quellstorm.pck", RandomBytes(kPackSize, 2));
  const tool::Published published = Publish(2, second);
  const std::string archive = ReadFile(published.archive);
  const auto size = static_cast<std::int64_t>(archive.size());
  // The declared length is that of the full archive while the body holds half of it, so the client
  // sees a transfer that broke off and not a short but complete file.
  Serve(published.archive, Reply{.body = archive.substr(0, archive.size() / 2), .declared_length = size});
  EXPECT_FALSE(Run(1));
  story_problems("given up for the whole archive, cut");
  Serve(published.archive, Reply::File(archive));
  result = Run(1);
  ASSERT_TRUE(result) << result.error().message();
  story_problems("resumed");
  // Half the archive arrived, so the last request must begin at the first byte not yet received.
  // With 1001 bytes, 500 arrive as bytes 0 to 499 and the request reads "bytes=500-".
  EXPECT_EQ(server_.Ranges(Route(published.archive)).back(), "bytes=" + std::to_string(size / 2) + "-");

  const fs::path third = Game("third");
  // The same seed as in release 2 gives the same pack, so one.txt is the only change from the
  // installed release and the updater has no cause to give up the changed entries.
  Write(third / "Quellstorm.pck", RandomBytes(kPackSize, 2));
  Write(third / "data/levels/one.txt", "level one, fixed");
  const tool::Published patch = Publish(3, third);
  result = Run(2);
  ASSERT_TRUE(result) << result.error().message();
  story_problems("changed entries only");
  EXPECT_FALSE(AskedWhole(patch));
}

// A text of `lines` numbered lines that deflates well, as game scripts do.
std::string Text(int lines, int edited = -1) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    // The default of -1 matches no line. An edit adds the eight characters of ": edited" after the
    // number, so every later line moves by eight bytes: the text changes in one place, but its
    // offsets change all the way to the end.
    text += "line " + std::to_string(i) + (i == edited ? ": edited" : "") + ": the quick brown fox jumps over\n";
  }
  return text;
}

// Large files changed the way game patches change them cost the chunks
// around the change, wherever in the install the rest of their bytes lie.
TEST_F(FetchChangedTest, LargeFilesCostTheChunksAroundTheChange) {
  constexpr std::size_t kLarge = std::size_t{2} << 20;
  const std::string pack = RandomBytes(kLarge, 7);
  const auto overwritten = [&](std::size_t at, std::size_t length) {
    // Keeps the length of the pack: the bytes before and after the replaced stretch stay at their
    // offsets. This needs at + length to lie within the pack, which holds for each use here.
    return pack.substr(0, at) + RandomBytes(length, 8) + pack.substr(at + length);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& patched)> patch;
    std::size_t changed;  // bytes of new content
    int behind = 1;       // releases between the installed one and the patch
  } cases[] = {
      {"bytes overwritten inside the pack",
       [&](const fs::path& patched) { Write(patched / "Quellstorm.pck", overwritten(kLarge / 2, 20000)); }, 20000},
      {"bytes inserted near the start of the pack",
       [&](const fs::path& patched) {
         // Everything after byte 100000 moves 10000 bytes further on. An updater that compared the
         // packs offset by offset would find nearly all of it changed, so the limit on fetched
         // bytes holds only if moved content is recognised.
         Write(patched / "Quellstorm.pck", pack.substr(0, 100000) + RandomBytes(10000, 9) + pack.substr(100000));
       },
       10000},
      {"a line edited in a large script that deflates",
       [&](const fs::path& patched) { Write(patched / "data/script.txt", Text(40000, 20000)); }, 100},
      {"the pack renamed and changed",
       [&](const fs::path& patched) {
         fs::remove(patched / "Quellstorm.pck");
         // The release must still have its game pack, so a small new one of 1000 bytes takes the
         // old name while the old contents move to base.pck with 20000 bytes overwritten. That
         // makes the 21000 new bytes given for this case.
         Write(patched / "Quellstorm.pck", RandomBytes(1000, 10));
         Write(patched / "data/packs/base.pck", overwritten(1000000, 20000));
       },
       21000},
      {"two releases behind",
       [&](const fs::path& patched) { Write(patched / "Quellstorm.pck", overwritten(kLarge / 4, 20000)); }, 40000, 2},
  };
  std::uint64_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updater_.Root = dir() / ("root-" + std::to_string(sequence));
    const std::string tag = std::to_string(sequence);
    const fs::path game = Game("game-" + tag);
    Write(game / "Quellstorm.pck", pack);
    Write(game / "data/script.txt", Text(40000));
    Publish(++sequence, game);
    ASSERT_TRUE(Run(0));
    // The release in between is published but never installed. The four earlier cases use up
    // numbers 1 to 8, so here the game is 9, the one between is 10 and the patch is 11, and the
    // run starts from 11 - 2 = 9.
    if (c.behind == 2) {
      const fs::path between = Game("between-" + tag);
      Write(between / "Quellstorm.pck", overwritten(kLarge / 2, 20000));
      Write(between / "data/script.txt", Text(40000));
      Publish(++sequence, between);
    }
    const fs::path patched = Game("patched-" + tag);
    Write(patched / "Quellstorm.pck", pack);
    Write(patched / "data/script.txt", Text(40000));
    c.patch(patched);
    const tool::Published patch = Publish(++sequence, patched);
    auto result = Run(sequence - static_cast<std::uint64_t>(c.behind));
    ASSERT_TRUE(result) << result.error().message();

    EXPECT_FALSE(AskedWhole(patch));
    // The new bytes, the rest of the chunks they touch, and the pages that list them.
    const std::int64_t chunks_list = server_.BytesSent(Route(patch.archive) + std::string(releases::kChunkListSuffix));
    // The limit grows with the new content and not with the 2 MiB pack. The four largest-size
    // chunks allowed on top cover the unchanged bytes that share a chunk with the change and have
    // to come along with it.
    EXPECT_LT(Fetched(patch), static_cast<std::int64_t>(c.changed + 4 * releases::kMaxChunk)) << Fetched(patch);
    EXPECT_LT(chunks_list, 2 * static_cast<std::int64_t>(releases::kMaxPageSize));
    std::cout << c.name << ": " << Fetched(patch) << " bytes of the archive, " << chunks_list
              << " of the chunk list, for " << c.changed << " new bytes\n";
    EXPECT_EQ(Contents(updater_.Store().directory(patch.manifest)), Unpacked(patch));
  }
}

// A chunk list or chunks that are not what the signed index says cost at
// most the whole archive, and never a wrong byte in the install.
TEST_F(FetchChangedTest, ChunksThatAreNotWhatTheIndexSaysFallBackToTheWholeArchive) {
  // Rewrites the chunk list of `patch`: `change` gets each page's bytes.
  const auto rewrite_pages = [](FetchChangedTest& test, const tool::Published& patch,
                                const std::function<void(std::string & page)>& change) {
    const fs::path list = fs::path(patch.archive.string() + std::string(releases::kChunkListSuffix));
    const releases::EntryIndex index = testing::ReadWholeIndex(patch, test.key_.Keys());
    auto refs = releases::ParsePageRefs(index.Chunks.data, index.Entries);
    ASSERT_TRUE(refs);
    // Without any page the loop below would change nothing, and the case would run against an
    // untouched list.
    ASSERT_FALSE(refs->empty());
    std::string bytes = ReadFile(list);
    // Every page is changed, as the client chooses which ones to fetch. A change must keep the
    // page's length, because the offsets come from the index and a longer or shorter page would
    // shift all the pages after it.
    for (const releases::PageRef& ref : *refs) {
      std::string page = bytes.substr(ref.offset, ref.length);
      change(page);
      bytes.replace(ref.offset, ref.length, page);
    }
    test.Serve(list, Reply::File(bytes));
  };
  using Tamper = std::function<void(FetchChangedTest & test, const tool::Published& patch)>;
  struct Case {
    const char* name;
    const char* reason;  // as the log gives it
    Tamper tamper;
  } cases[] = {
      {"pages that list other chunks", "chunk list does not match the entry index",
       [&](FetchChangedTest& test, const tool::Published& patch) {
         rewrite_pages(test, patch, [](std::string& page) { page[releases::kPageHeaderSize] ^= 1; });
       }},
      {"pages that place chunks outside their entry", "chunk list does not match the entry index",
       [&](FetchChangedTest& test, const tool::Published& patch) {
         rewrite_pages(test, patch, [](std::string& page) { page.replace(0, 8, std::string(8, '\0')); });
       }},
      {"pages that say a chunk takes a byte less", "chunk does not match its digest",
       [&](FetchChangedTest& test, const tool::Published& patch) {
         // The digests in the page are left alone, so the page still passes as the one the index
         // names. The altered size takes effect later, when the bytes taken for the chunk are
         // hashed, hence a different reason from the two cases above.
         rewrite_pages(test, patch,
                       [](std::string& page) { --page[releases::kPageHeaderSize + releases::kSha256Size + 4]; });
       }},
      {"no chunk list", "ranged answer refused",
       [](FetchChangedTest& test, const tool::Published& patch) {
         test.Serve(fs::path(patch.archive.string() + std::string(releases::kChunkListSuffix)), Reply::Status(404));
       }},
      {"a chunk list cut short", "ranged answer refused",
       [](FetchChangedTest& test, const tool::Published& patch) {
         const fs::path list = fs::path(patch.archive.string() + std::string(releases::kChunkListSuffix));
         const std::string bytes = ReadFile(list);
         test.Serve(list, Reply::File(bytes.substr(0, bytes.size() / 2)));
       }},
      {"chunks answered with other bytes", "chunk does not match its digest",
       [](FetchChangedTest& test, const tool::Published& patch) {
         test.ServeRangesWrongly(patch,
                                 [](std::size_t, std::string& part, std::string&) { part[part.size() / 2] ^= 1; });
       }},
  };
  const std::string pack = RandomBytes(std::size_t{1} << 20, 7);
  std::uint64_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updater_.Root = dir() / ("root-" + std::to_string(sequence));
    const fs::path game = Game("game-" + std::to_string(sequence));
    const fs::path patched = Game("patched-" + std::to_string(sequence));
    Write(game / "Quellstorm.pck", pack);
    // Bytes 500000 to 529999 are replaced and the rest of the 1 MiB pack stays, so the change is
    // small enough for the updater to try single chunks. Only then does it read the list and the
    // chunks that the cases damage.
    Write(patched / "Quellstorm.pck", pack.substr(0, 500000) + RandomBytes(30000, 11) + pack.substr(530000));

    Publish(++sequence, game);
    ASSERT_TRUE(Run(0));
    const tool::Published patch = Publish(++sequence, patched);
    c.tamper(*this, patch);
    FallsBack(patch, sequence - 1, c.reason);
  }
}

// Release 2 beside an installed release 1, where a new file of 600 KB is
// the one change; the transfer of its range breaks off halfway.
tool::Published CutTheChangedParts(FetchChangedTest& test) {
  const fs::path game = test.Game("game");
  Write(game / "Quellstorm.pck", RandomBytes(std::size_t{2} << 20, 7));
  const fs::path patched = test.Game("patched");
  // The same size and seed as in the first release, so the pack is reused and new.bin alone has to
  // be fetched.
  Write(patched / "Quellstorm.pck", RandomBytes(std::size_t{2} << 20, 7));
  Write(patched / "data/new.bin", RandomBytes(600000, 12));
  test.Publish(1, game);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns one.
  EXPECT_TRUE(test.Run(0));
  const tool::Published patch = test.Publish(2, patched);
  const std::string archive = ReadFile(patch.archive);
  Reply cut = Reply::File(archive);
  cut.declared_length = static_cast<std::int64_t>(archive.size());
  // Only the answers to ranges are halved; the body they are cut from stays whole. The declared
  // length is larger than what is sent, so the client sees the transfer break off.
  cut.tamper_range = [](std::size_t, std::string& part, std::string&) { part.resize(part.size() / 2); };
  test.Serve(patch.archive, cut);
  EXPECT_FALSE(test.Run(1));
  EXPECT_FALSE(test.AskedWhole(patch));
  // The server answers properly from here on, so the caller's next run meets only what the broken
  // one left behind. The ranges asked for so far remain on the server's record.
  test.Serve(patch.archive, Reply::File(archive));
  return patch;
}

// A transfer of the changed parts that breaks off keeps what arrived, and
// the next run asks for the rest of the range where it stopped instead of
// giving up for the whole archive.
TEST_F(FetchChangedTest, ACutTransferOfTheChangedPartsGoesOnWhereItStopped) {
  const tool::Published patch = CutTheChangedParts(*this);
  const auto first_ranges = server_.Ranges(Route(patch.archive));
  ASSERT_EQ(first_ranges.size(), 1u);

  auto result = Run(1);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(AskedWhole(patch));
  const auto ranges = server_.Ranges(Route(patch.archive));
  ASSERT_EQ(ranges.size(), 2u);
  const std::string& asked = first_ranges[0];
  const std::size_t dash = asked.find('-');
  // The six characters of "bytes=" are skipped and both ends are inclusive. From "bytes=1000-1999"
  // come 1000 and 1999, a length of 1000, of which 500 arrived, so the next request must be
  // "bytes=1500-1999". The half is rounded down here just as it was when the part was cut. A range
  // without an end would make std::stoull throw.
  const std::uint64_t first = std::stoull(asked.substr(6, dash - 6)), last = std::stoull(asked.substr(dash + 1));
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(first + (last + 1 - first) / 2) + "-" + std::to_string(last));
  EXPECT_EQ(Contents(updater_.Store().directory(patch.manifest)), Unpacked(patch));
  EXPECT_TRUE(fs::is_empty(updater_.Root / kDownloadsDirectory)) << "nothing kept once the release is made";
}

// Kept ranges are of no use once the full download takes over: they go.
TEST_F(FetchChangedTest, KeptRangesGoWhenTheFullDownloadTakesOver) {
  const tool::Published patch = CutTheChangedParts(*this);
  // Shows that the broken run did leave something behind; without it the empty directory checked
  // at the end would prove nothing.
  ASSERT_TRUE(fs::exists(updater_.Root / kDownloadsDirectory / kRangesRecordFile));
  // With the index gone the updater cannot tell which parts changed, so it has to turn to the
  // whole archive although it has kept half of the range it needs.
  Serve(*patch.index, Reply::Status(404));
  auto result = Run(1);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(AskedWhole(patch));
  EXPECT_TRUE(fs::is_empty(updater_.Root / kDownloadsDirectory));
  EXPECT_EQ(Contents(updater_.Store().directory(patch.manifest)), Unpacked(patch));
}

}  // namespace
}  // namespace updater
