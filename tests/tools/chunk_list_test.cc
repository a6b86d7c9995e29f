/*
 * Tests that published chunk lists let a client take large files piece by piece: listed chunks
 * decode alone, a small edit touches few pages, and a damaged list is refused with an exact
 * message. A test writes a game folder, packs it and publishes the archive into the fixture's
 * tree; Read then joins the index, the archive's directory and the chunk list into one Listing.
 * The tests check that Listing against the source bytes or run verify over the tree. Random and
 * text contents come from fixed seeds, so they repeat from run to run.
 */
#include "tools/release/chunk_list.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/releases/chunks.h"
#include "internal/releases/entry_index.h"
#include "internal/releases/sha256.h"
#include "internal/zip/zip_layout.h"
#include "tests/support/child_process.h"
#include "tests/support/release_fixture.h"
#include "tests/tools/release_fixture.h"
#include "tools/release/tree.h"
#include "tools/release/verify.h"

namespace updater::tool {
namespace {

std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  // Rounded up past `size` to whole 8-byte words so that each memcpy fits, then trimmed: a size of
  // 1000 gives a buffer of 1008, and 5 gives 8.
  std::string bytes(size / 8 * 8 + 8, '\0');
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t value = random();
    std::memcpy(bytes.data() + i, &value, 8);
  }
  bytes.resize(size);
  return bytes;
}

// Words in random order, as level and text data compress.
std::string TextLike(std::size_t size, std::uint64_t seed) {
  static const char* const kWords[] = {"the ",    "sword ",   "of ",       "frost ", "goblin ",    "cave ",   "north ",
                                       "damage ", "level ",   "quest ",    "gold ",  "mana ",      "dragon ", "\n",
                                       "potion ", "village ", "{\"id\": ", "12, ",   "\"name\": ", "},\n"};
  std::mt19937_64 random(seed);
  std::string text;
  while (text.size() < size) text += kWords[random() % std::size(kWords)];
  text.resize(size);
  return text;
}

// The first `size` bytes of this test program: machine code and its tables.
std::string ExecutableLike(std::size_t size) {
  // The length check below catches a test binary smaller than `size`, for which substr would
  // quietly return less.
  std::string bytes = ReadFile("/proc/self/exe").substr(0, size);
  EXPECT_EQ(bytes.size(), size);
  return bytes;
}

// What a fresh raw inflater makes of `stored` alone, up to one byte more than `size`.
std::string InflateAlone(std::string_view stored, std::size_t size) {
  z_stream stream{};
  // Negative window bits mean raw deflate, with no zlib header or checksum. The window starts
  // empty, so a match reaching back into an earlier chunk is an error, which is how the test
  // proves that a chunk stands alone.
  EXPECT_EQ(inflateInit2(&stream, -MAX_WBITS), Z_OK);
  // The spare byte lets a chunk that inflates to too much come out longer than `size`, so the
  // caller's size check fails instead of the excess going unseen.
  std::string out(size + 1, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  stream.avail_in = static_cast<uInt>(stored.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_SYNC_FLUSH);
  // A chunk from the middle of an entry ends with Z_OK because the stream's final block comes
  // later; only a chunk that holds the final block gives Z_STREAM_END.
  EXPECT_TRUE(result == Z_OK || result == Z_STREAM_END) << result;
  EXPECT_EQ(stream.avail_in, 0u);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

releases::Sha256Digest Digest(std::string_view bytes) {
  releases::Sha256 hash;
  hash.Update(bytes);
  return hash.RawDigest();
}

// The chunks a client finds in `bytes`: the release chunker's cuts.
std::vector<releases::ChunkRecord> Cut(std::string_view bytes) {
  std::vector<releases::ChunkRecord> chunks;
  releases::Chunker chunker;
  std::size_t start = 0, at = 0;
  while (at < bytes.size()) {
    // Feed is offered all that is left and tells how much it took and whether a chunk ends there.
    // The end of the file closes the last chunk even when the chunker found no cut; empty input
    // gives no chunks.
    const auto cut = chunker.Feed(std::as_bytes(std::span(bytes.substr(at))));
    at += cut.length;
    if (cut.ends || at == bytes.size()) {
      chunks.push_back(
          {.digest = Digest(bytes.substr(start, at - start)), .size = static_cast<std::uint32_t>(at - start)});
      start = at;
    }
  }
  return chunks;
}

// One page as a client reads it: its reference in the index and its bytes in the chunk list.
struct ListedPage {
  releases::PageRef ref;
  releases::ChunkPage page;
};

// What a client reads of a published release: the signed index, the
// directory it holds, and each entry's pages by name.
struct Listing {
  releases::EntryIndex index;
  std::vector<CentralEntry> entries;
  std::map<std::string, std::vector<ListedPage>> pages;
};

// The directory gives the entry names and the page references give byte ranges of the chunk list;
// `ref.entry`, a position in the directory, ties the two together. The pages of one entry keep the
// order of their references.
Listing Read(const Published& published, const releases::Keys& keys) {
  Listing listing;
  listing.index = testing::ReadWholeIndex(published, keys);
  const releases::EntryIndex* index = &listing.index;
  listing.entries = *ParseCentralDirectory(index->Directory.data, index->Entries);
  auto refs = releases::ParsePageRefs(index->Chunks.data, index->Entries);
  EXPECT_TRUE(refs);
  // A chunk list must be published exactly when the index refers to pages; without references
  // there is no file to read.
  EXPECT_EQ(published.chunk_list.has_value(), !refs->empty());
  if (refs->empty()) return listing;
  const std::string list = ReadFile(*published.chunk_list);
  for (const releases::PageRef& ref : *refs) {
    auto page = releases::ParsePage(std::string_view(list).substr(ref.offset, ref.length));
    EXPECT_TRUE(page);
    listing.pages[listing.entries[ref.entry].name].push_back({ref, *page});
  }
  return listing;
}

// Publishes into the fixture's tree with the fixture's key, and Refusal judges that same tree with
// that same key.
class ChunkListTest : public ReleaseTest {
 protected:
  std::expected<Published, Error> PackAndPublish(const fs::path& game, std::uint64_t sequence,
                                                 const fs::path& archive) {
    if (auto packed = Pack(game, archive); !packed) return Fail(packed.error());
    return Publish({.archive = archive,
                    .tree = tree(),
                    .base_url = kBaseUrl,
                    .platform = releases::kWindowsPlatform,
                    .build = "b" + std::to_string(sequence),
                    .sequence = sequence,
                    // The chunk lists are the point here; a patch from the release before is not.
                    .patch = false},
                   key_);
  }

  // Runs a program of the system in `directory`, its output to `out` when given.
  int Run(const fs::path& directory, const std::vector<std::string>& argv, const fs::path& out = {}) {
    auto child = updater::testing::ChildProcess::Spawn(
        argv.front(), argv, {.cwd = directory, .out = out.empty() ? dir() / "run-out" : out, .err = dir() / "run-err"});
    return child.Wait().code;
  }

  // What `verify` says of the tree: "accepted" or its one line.
  std::string Refusal() {
    auto verified = VerifyTree(tree(), std::nullopt, key_.Keys(), std::nullopt);
    return verified ? "accepted" : verified.error().message();
  }
};

// Five files cover stored and deflated entries and both sides of the size limit: a file of
// kChunkedAbove bytes has no pages, one byte more has. For the chunked ones, the listed chunks
// must cover the entry's data without gap or overlap, and joined together they must give back the
// file.
TEST_F(ChunkListTest, chunked_entries_decode_chunk_by_chunk_to_their_digests_and_zip_tools_read_the_archive) {
  const fs::path game = dir() / "game";
  MakeGame(game);
  const struct Case {
    std::string name;
    std::string bytes;
    std::uint16_t method;  // as the archive stores the entry
    bool chunked;
  } cases[] = {
      {"Quellstorm.pck", RandomBytes(3 << 20, 1), 0, true},  // incompressible: stored
      {"data/levels.txt", TextLike(3 << 20, 2), 8, true},
      {"bin/engine.dll", ExecutableLike(2 << 20), 8, true},
      {"data/just-above.txt", TextLike(releases::kChunkedAbove + 1, 3), 8, true},
      {"data/at-the-limit.txt", TextLike(releases::kChunkedAbove, 4), 8, false},  // deflated by libzip
  };
  for (const Case& c : cases) WriteText(game / c.name, c.bytes);
  const fs::path archive = dir() / "game.zip";
  auto published = PackAndPublish(game, 1, archive);
  ASSERT_TRUE(published) << published.error().message();
  const std::string zip = ReadFile(published->archive);
  const Listing listing = Read(*published, key_.Keys());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = std::ranges::find(listing.entries, c.name, &CentralEntry::name);
    ASSERT_NE(record, listing.entries.end());
    EXPECT_EQ(record->method, c.method);
    const auto pages = listing.pages.find(c.name);
    if (!c.chunked) {
      EXPECT_EQ(pages, listing.pages.end());
      continue;
    }
    ASSERT_NE(pages, listing.pages.end());
    // The chunks a client cuts from the file, each a range of the archive that decodes alone.
    const std::vector<releases::ChunkRecord> expected = Cut(c.bytes);
    std::vector<releases::ChunkRecord> listed;
    std::string joined;
    // `at` walks the archive's bytes. It starts directly behind the local header and the name,
    // which leaves no room for an extra field, and each page must begin where the one before it
    // ended.
    std::uint64_t at = pages->second.front().page.archive_offset;
    EXPECT_EQ(at, record->local_offset + kLocalHeaderSize + c.name.size());
    for (const ListedPage& listed_page : pages->second) {
      EXPECT_EQ(listed_page.page.archive_offset, at);
      // The reference in the index carries a digest of the page's chunks; computing it again ties
      // the page read from the list to the index.
      EXPECT_EQ(listed_page.ref.summary, releases::PageSummary(listed_page.page.chunks));
      for (const releases::ChunkRecord& chunk : listed_page.page.chunks) {
        const std::string_view stored = std::string_view(zip).substr(at, chunk.stored);
        const std::string bytes = c.method == 0 ? std::string(stored) : InflateAlone(stored, chunk.size);
        EXPECT_EQ(bytes.size(), chunk.size);
        EXPECT_EQ(Digest(bytes), chunk.digest);
        joined += bytes;
        // `stored` is left at its default, as Cut leaves it, so the comparison with `expected` is
        // about digests and sizes.
        listed.push_back({.digest = chunk.digest, .size = chunk.size});
        at += chunk.stored;
      }
    }
    // After the last chunk `at` must stand at the end of the entry's data, so no byte of it goes
    // unlisted.
    EXPECT_EQ(at, record->local_offset + kLocalHeaderSize + c.name.size() + record->compressed_size);
    EXPECT_TRUE(joined == c.bytes);
    EXPECT_EQ(listed, expected);
  }
  EXPECT_EQ(Refusal(), "accepted");

  // A standard ZIP for every tool, which unpacks the very bytes.
  EXPECT_EQ(Run(dir(), {"/usr/bin/unzip", "-tq", archive.string()}), 0);
  EXPECT_EQ(Run(dir(), {"/usr/bin/7z", "t", archive.string()}), 0);
  for (const Case& c : cases) {
    const fs::path out = dir() / "bsdtar-out";
    EXPECT_EQ(Run(dir(), {"/usr/bin/bsdtar", "-xOf", archive.string(), c.name}, out), 0);
    EXPECT_TRUE(ReadFile(out) == c.bytes) << c.name;
  }
  // The same folder, the same bytes.
  ASSERT_TRUE(Pack(game, dir() / "again.zip"));
  EXPECT_TRUE(ReadFile(dir() / "again.zip") == ReadFile(archive));
  // No scratch left beside the archives.
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// Counts the pages of releases 2 and 3 whose summary release 1 lacks. The insertion is the harder
// case: all bytes behind it move by 1000, so later pages come out the same only if cuts follow the
// content and not the offset.
TEST_F(ChunkListTest, a_small_change_inside_a_large_file_changes_only_the_pages_around_it) {
  const std::string original = RandomBytes(24 << 20, 5);
  std::string overwritten = original;
  // Starts 13 MiB into the 24 MiB file; XOR with a nonzero value is sure to change each of the 100
  // bytes.
  for (std::size_t i = 0; i < 100; ++i) overwritten[(13 << 20) + i] ^= 0x5a;
  const std::string inserted = original.substr(0, 7 << 20) + RandomBytes(1000, 6) + original.substr(7 << 20);
  const struct {
    const char* what;
    const std::string* bytes;
  } cases[] = {{"100 bytes overwritten", &overwritten}, {"1000 bytes inserted", &inserted}};

  auto pages_of = [&](const std::string& bytes, std::uint64_t sequence) {
    const fs::path game = dir() / ("game-" + std::to_string(sequence));
    MakeGame(game);
    WriteText(game / "Quellstorm.pck", bytes);
    auto published = PackAndPublish(game, sequence, game.string() + ".zip");
    EXPECT_TRUE(published) << published.error().message();
    std::vector<releases::Sha256Digest> summaries;
    const Listing listing = Read(*published, key_.Keys());
    for (const ListedPage& page : listing.pages.at("Quellstorm.pck")) {
      summaries.push_back(page.ref.summary);
    }
    return summaries;
  };
  const std::vector<releases::Sha256Digest> before = pages_of(original, 1);
  // A limit of two changed pages says little about a file with few pages; six or more make two a
  // small share.
  ASSERT_GE(before.size(), 6u);
  const std::set<releases::Sha256Digest> known(before.begin(), before.end());
  std::uint64_t sequence = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<releases::Sha256Digest> after = pages_of(*c.bytes, sequence++);
    std::size_t changed = 0;
    for (const releases::Sha256Digest& summary : after) changed += known.contains(summary) ? 0 : 1;
    // With no page changed, the edit would have gone unnoticed. Two are allowed because an edit
    // can affect the chunks on both sides of a page boundary.
    EXPECT_GE(changed, 1u);
    EXPECT_LE(changed, 2u) << "of " << after.size() << " pages";
  }
}

// Each case puts one damaged list, or none, in place of the published one and expects verify's
// exact line, built from the offsets and counts of the published pages. The archive and the index
// stay as they are. At the end the original list goes back and must be accepted, which shows that
// the list alone caused the refusals.
TEST_F(ChunkListTest, verify_refuses_a_damaged_chunk_list_with_what_players_would_see) {
  const fs::path game = dir() / "game";
  MakeGame(game);
  WriteText(game / "Quellstorm.pck", RandomBytes(1 << 20, 7));
  WriteText(game / "data/levels.txt", TextLike(1 << 20, 8));
  auto published = PackAndPublish(game, 1, dir() / "game.zip");
  ASSERT_TRUE(published) << published.error().message();
  ASSERT_TRUE(published->chunk_list);
  const fs::path list = *published->chunk_list;
  const std::string original = ReadFile(list);
  const Listing listing = Read(*published, key_.Keys());
  const ListedPage& pack = listing.pages.at("Quellstorm.pck").front();
  const std::vector<ListedPage>& text_pages = listing.pages.at("data/levels.txt");
  const ListedPage& text = text_pages.front();
  // The cut-short case drops the list's final byte, so the page its message names must be the one
  // that ends the file: the last page of the text entry.
  const ListedPage& last = text_pages.back();  // the chunk list's
  ASSERT_EQ(pack.ref.offset, 0u);              // the directory's order: "Quellstorm.pck" before "data/"

  // `page` with `change` made to it, written where its ref points.
  auto with = [&](const ListedPage& listed, auto change) {
    // Changes a copy and leaves the index alone, so the index still describes the page as it was
    // published.
    releases::ChunkPage page = listed.page;
    change(page);
    std::string bytes = original;
    bytes.replace(listed.ref.offset, listed.ref.length, releases::EncodePage(page));
    return bytes;
  };
  const std::string where = list.string() + ": ";
  const std::string refused =
      ": players' updaters refuse the chunk list and download the whole archive for the update; publish again and "
      "upload the chunk list publish writes, unchanged, beside its archive";
  // The pack is stored, not deflated, so its data in the archive is as long as the file: 1 << 20
  // bytes from here.
  const std::uint64_t pack_start = pack.page.archive_offset;
  // The kind of damage decides the message: a changed digest is reported against the index, a
  // changed offset or stored size against the archive's entry and its bytes.
  const struct {
    const char* what;
    std::string list;  // empty: none
    std::string message;
  } cases[] = {
      {"a page with other digests",
       with(pack, [](releases::ChunkPage& page) { page.chunks[0].digest[0] ^= std::byte{1}; }),
       where + "page 1 of \"Quellstorm.pck\" holds other chunks than the entry index names" + refused},
      {"a page cut short", original.substr(0, original.size() - 1),
       where + "page " + std::to_string(text_pages.size()) + " of \"data/levels.txt\" (bytes " +
           std::to_string(last.ref.offset) + " to " + std::to_string(original.size()) +
           ") lies past the end of the file (" + std::to_string(original.size() - 1) + " bytes)" + refused},
      {"an offset outside the entry", with(pack, [](releases::ChunkPage& page) { page.archive_offset = 5; }),
       where + "page 1 of \"Quellstorm.pck\" starts at archive byte 5, outside the entry's data (bytes " +
           std::to_string(pack_start) + " to " + std::to_string(pack_start + (1 << 20)) + ")" + refused},
      {"a deflated chunk's stored bytes reaching into the next chunk",
       with(text, [](releases::ChunkPage& page) { page.chunks[0].stored += 1000; }),
       where + "chunk 1 of page 1 of \"data/levels.txt\" (archive bytes " + std::to_string(text.page.archive_offset) +
           " to " + std::to_string(text.page.archive_offset + text.page.chunks[0].stored + 1000) +
           ") does not decode on its own to its " + std::to_string(text.page.chunks[0].size) + " bytes" + refused},
      {"a missing chunk list", "",
       where + "missing, yet the entry index names " +
           std::to_string(listing.pages.at("Quellstorm.pck").size() + listing.pages.at("data/levels.txt").size()) +
           " pages in it: players' updaters download the whole archive for every update instead of the changed "
           "chunks of large files; upload the chunk list publish wrote beside the archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(list);
    if (!c.list.empty()) WriteText(list, c.list);
    EXPECT_EQ(Refusal(), "windows-amd64: " + c.message);
  }
  WriteText(list, original);
  EXPECT_EQ(Refusal(), "accepted");
}

// An archive another tool deflated has no chunks to list; what it stores still has.
TEST_F(ChunkListTest, an_archive_deflated_by_another_tool_is_published_with_pages_only_where_it_stores) {
  const fs::path game = dir() / "game";
  MakeGame(game);
  WriteText(game / "Quellstorm.pck", RandomBytes(1 << 20, 9));
  WriteText(game / "data/levels.txt", TextLike(1 << 20, 10));
  const fs::path archive = dir() / "zipped.zip";
  // Info-ZIP, told to store packs.
  ASSERT_EQ(Run(game, {"/usr/bin/zip", "-q", "-X", "-n", ".pck", "-r", archive.string(), "."}), 0);
  auto published = Publish({.archive = archive,
                            .tree = tree(),
                            .base_url = kBaseUrl,
                            .platform = releases::kWindowsPlatform,
                            .build = "b1",
                            .sequence = 1},
                           key_);
  ASSERT_TRUE(published) << published.error().message();
  const Listing listing = Read(*published, key_.Keys());
  // levels.txt is large enough for pages, as the test above shows with the same size. But another
  // tool's deflate stream may have matches running across chunk borders, so its chunks cannot be
  // relied on to decode alone.
  EXPECT_EQ(listing.pages.size(), 1u);
  EXPECT_TRUE(listing.pages.contains("Quellstorm.pck"));
  EXPECT_EQ(Refusal(), "accepted");
}

}  // namespace
}  // namespace updater::tool
