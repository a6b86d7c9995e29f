/*
 * Checks how a byte stream is cut into chunks and how chunk pages and page references are written
 * and read back. The cutting tests run seeded random data through a Chunker and compare the end
 * offsets. The format tests do a round trip first, then encode input with one thing wrong at a
 * time and expect the parser to refuse it.
 */
#include "internal/releases/chunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace updater::releases {
namespace {

std::vector<std::byte> RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::vector<std::byte> bytes(size);
  for (std::byte& b : bytes) b = static_cast<std::byte>(random());
  return bytes;
}

// The end offsets of the chunks of `data`, fed `piece` bytes at a time.
std::vector<std::size_t> Cuts(std::span<const std::byte> data, std::size_t piece) {
  Chunker chunker;
  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  while (at < data.size()) {
    // Feed may take fewer bytes than offered, because it stops where a chunk ends; the loop goes
    // on from there with the rest. The same Chunker is kept throughout, so a chunk can span many
    // feeds.
    const auto cut = chunker.Feed(data.subspan(at, std::min(piece, data.size() - at)));
    at += cut.length;
    if (cut.ends) cuts.push_back(at);
  }
  // The last chunk usually ends because the data does, without a cut being reported. The check
  // avoids adding that offset twice when a cut falls exactly there.
  if (cuts.empty() || cuts.back() != data.size()) cuts.push_back(data.size());
  return cuts;
}

TEST(Chunker, CutsDependOnTheBytesAloneAndStayWithinTheBounds) {
  const auto data = RandomBytes(std::size_t{4} << 20, 1);
  const auto cuts = Cuts(data, data.size());
  // Feeding one byte at a time puts a call boundary at every position, so a decision that depended
  // on how the input was split would show here.
  for (std::size_t piece : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}}) {
    EXPECT_EQ(Cuts(data, piece), cuts) << piece;
  }
  std::size_t last = 0;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const std::size_t size = cuts[i] - last;
    EXPECT_LE(size, kMaxChunk);
    // The last chunk is exempt from the minimum, as the data may run out at any point.
    if (i + 1 < cuts.size()) {
      EXPECT_GE(size, kMinChunk);
    }
    last = cuts[i];
  }
  const double average = static_cast<double>(data.size()) / static_cast<double>(cuts.size());
  EXPECT_GT(average, kAverageChunk / 2.0);
  EXPECT_LT(average, kAverageChunk * 2.0);
}

// What makes a patch cheap: bytes inserted or overwritten move only the
// cuts near them.
TEST(Chunker, AnEditMovesOnlyTheCutsNearIt) {
  const auto data = RandomBytes(std::size_t{2} << 20, 2);
  const std::size_t at = std::size_t{600} << 10;
  const auto inserted = RandomBytes(std::size_t{64} << 10, 3);
  std::vector<std::byte> patched(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at));
  patched.insert(patched.end(), inserted.begin(), inserted.end());
  patched.insert(patched.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.end());

  const auto before = Cuts(data, data.size());
  const auto after = Cuts(patched, patched.size());
  std::size_t same_before = 0, same_after = 0;
  for (std::size_t cut : before) {
    if (cut < at) {
      same_before += std::ranges::count(after, cut);
    } else {
      // A cut behind the insertion should reappear 64 KiB later: one at 700 KiB in the original is
      // looked for at 764 KiB.
      same_after += std::ranges::count(after, cut + inserted.size());
    }
  }
  const std::size_t cuts_before = std::ranges::count_if(before, [&](std::size_t cut) { return cut < at; });
  EXPECT_GE(same_before + 1, cuts_before);  // at most the cut just before the insertion moves
  // Up to three cuts behind the insertion may differ before the two runs fall into step again. The
  // end of the data is among the cuts and matches in any case.
  EXPECT_GE(same_after + 3, before.size() - cuts_before);
}

// Digests differ in their first byte only, so `first` alone decides whether two records have the
// same one.
ChunkRecord Record(unsigned char first, std::uint32_t size, std::uint32_t stored) {
  ChunkRecord record{.size = size, .stored = stored};
  record.digest.fill(std::byte{0x5a});
  record.digest[0] = std::byte{first};
  return record;
}

TEST(ChunkPage, ReadsWhatItWritesAndRefusesWhatNoPublisherWrites) {
  // The offset needs more than 32 bits, so a field cut to that width would fail the round trip.
  // The second record sits exactly on both size limits, which must still be accepted.
  const ChunkPage page{.archive_offset = 0x1234567890ULL,
                       .chunks = {Record(1, 4096, 100), Record(2, kMaxChunk, kMaxStoredChunk)}};
  const std::string bytes = EncodePage(page);
  ASSERT_EQ(bytes.size(), kPageHeaderSize + 2 * kChunkRecordSize);
  EXPECT_EQ(ParsePage(bytes), page);

  const std::string one = EncodePage({.chunks = {Record(1, 4096, 100)}});
  // Each of these records is valid by itself, so only their number can be the reason for refusal.
  std::vector<ChunkRecord> too_many(kMaxPageChunks + 1, Record(1, 1, 1));
  const struct {
    const char* what;
    std::string bytes;
  } kRefused[] = {
      {"empty", ""},
      {"no chunk", one.substr(0, kPageHeaderSize)},
      {"a part of a record", one + "x"},
      {"a chunk of no bytes", EncodePage({.chunks = {Record(1, 0, 1)}})},
      {"a chunk above the largest", EncodePage({.chunks = {Record(1, kMaxChunk + 1, 1)}})},
      {"stored in no bytes", EncodePage({.chunks = {Record(1, 1, 0)}})},
      {"stored in too many bytes", EncodePage({.chunks = {Record(1, 1, kMaxStoredChunk + 1)}})},
      {"too many chunks", EncodePage({.chunks = too_many})},
  };
  for (const auto& c : kRefused) {
    const auto parsed = ParsePage(c.bytes);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error().message(), "invalid chunk page") << c.what;
  }
}

TEST(ChunkPage, TheSummaryCoversDigestsAndSizesInOrderButNotWhereTheyLie) {
  const ChunkRecord a = Record(1, 4096, 100), b = Record(2, 8192, 8192);
  // Only the stored size differs from `a`, and the summary must not change; one more byte in the
  // chunk's own size, or another order, must change it.
  const ChunkRecord a_elsewhere = Record(1, 4096, 4096);
  const ChunkRecord a_longer = Record(1, 4097, 100);
  EXPECT_EQ(PageSummary(std::vector{a, b}), PageSummary(std::vector{a_elsewhere, b}));
  EXPECT_NE(PageSummary(std::vector{a, b}), PageSummary(std::vector{b, a}));
  EXPECT_NE(PageSummary(std::vector{a, b}), PageSummary(std::vector{a_longer, b}));
}

TEST(PageRefs, ReadsWhatItWritesAndRefusesWhatNoPublisherWrites) {
  const std::uint32_t length = kPageHeaderSize + 3 * kChunkRecordSize;
  // Entry 1 appears twice, so entries may repeat but not go down. Entry 4 is the highest that an
  // index of five entries allows, and the last length is exactly the largest page.
  const std::vector<PageRef> refs = {{.entry = 1, .length = length, .offset = 0},
                                     {.entry = 1, .length = length, .offset = length},
                                     {.entry = 4, .length = kMaxPageSize, .offset = 2 * length}};
  EXPECT_EQ(ParsePageRefs(EncodePageRefs(refs), 5), refs);

  const auto refused = [](std::vector<PageRef> bad, std::uint64_t entries = 5) {
    return !ParsePageRefs(EncodePageRefs(bad), entries).has_value();
  };
  // With four entries the valid numbers are 0 to 3, so the same references no longer fit.
  EXPECT_TRUE(refused(refs, 4)) << "an entry the index does not have";
  EXPECT_TRUE(refused({refs[2], refs[0]})) << "entries out of order";
  EXPECT_TRUE(refused({{.entry = 0, .length = length + 1}})) << "a page length no page has";
  // One whole record is added, so the length still fits the record layout and only the upper limit
  // can refuse it.
  EXPECT_TRUE(refused({{.entry = 0, .length = kMaxPageSize + kChunkRecordSize}})) << "a page above the largest";
  // Without its first byte, the text is no longer a whole number of records.
  EXPECT_FALSE(ParsePageRefs(EncodePageRefs(refs).substr(1), 5)) << "a part of a record";
}

}  // namespace
}  // namespace updater::releases
