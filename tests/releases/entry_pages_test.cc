/*
 * Checks how a list of entries is cut into pages, how the table describing those pages is read
 * back, and how a paged file is joined into one flat index. EndsEntryPage decides the cuts;
 * EntryPageRef records the sizes of one page; the table of refs follows the pages in the file. The
 * index stores the table's offset and SHA-256, so PagedIndex must be built from the same refs as
 * the table for a read to succeed. Size mismatches and changed tables are then introduced on
 * purpose and must be refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "internal/releases/chunks.h"
#include "internal/releases/entry_index.h"
#include "internal/releases/sha256.h"

namespace updater::releases {
namespace {

// The names of each page when `names` are cut as a publisher cuts them.
std::set<std::vector<std::string>> Pages(const std::vector<std::string>& names) {
  // A set keyed by page contents: a page that merely moved to another position still counts as the
  // same page.
  std::set<std::vector<std::string>> pages;
  std::vector<std::string> page;
  for (std::size_t i = 0; i < names.size(); ++i) {
    page.push_back(names[i]);
    // The name is added before the question is asked, so the size passed in includes it. The
    // second condition closes the last page when the names run out without a cut; an empty list
    // gives no page at all.
    if (EndsEntryPage(names[i], page.size()) || i + 1 == names.size()) {
      EXPECT_LE(page.size(), kMaxPageEntries);
      pages.insert(std::exchange(page, {}));
    }
  }
  return pages;
}

TEST(EntryPages, AnAddedOrRemovedNameChangesOnlyItsOwnPage) {
  std::vector<std::string> names;
  // Starting at 100000 keeps all numbers six digits wide, so the names ascend in byte order too.
  for (int i = 0; i < 3000; ++i) names.push_back("data/" + std::to_string(100000 + i) + ".bin");
  const auto before = Pages(names);
  // With 3000 names this asks for more than 187 and fewer than 750 pages, an average of between 4
  // and 16 names per page.
  EXPECT_GT(before.size(), names.size() / 16);
  EXPECT_LT(before.size(), names.size() / 4);

  std::vector<std::string> changed = names;
  // The insertion shifts later names by one, so position 2000 now holds "data/101999.bin", and
  // that is the name erased. The two edits lie far apart and the list is again 3000 long.
  changed.insert(changed.begin() + 1000, "data/101000a.bin");
  changed.erase(changed.begin() + 2000);
  const auto after = Pages(changed);
  std::size_t new_pages = 0;
  // Counts pages that did not exist before. Two edits may produce two such pages; more would mean
  // that a cut depends on names far away from it.
  for (const auto& page : after) new_pages += before.contains(page) ? 0 : 1;
  EXPECT_LE(new_pages, 2u);
}

// A paged index over `refs`, whose pages take `pages_size` bytes.
EntryIndex PagedIndex(std::span<const EntryPageRef> refs, std::uint64_t entries, std::uint64_t pages_size) {
  EntryIndex index{.Schema = 1,
                   .ArchiveSHA256 = std::string(64, 'e'),
                   .ArchiveSize = 1000,
                   .DirectoryOffset = 500,
                   .Entries = entries,
                   .Pages = refs.size(),
                   .PageTableOffset = pages_size,
                   .PageTableSHA256 = Sha256Hex(EncodeEntryPageRefs(refs))};
  EXPECT_TRUE(index.Validate());
  return index;
}

TEST(EntryPages, TheTableReadsBackAndWhatNoPublisherWritesIsRefused) {
  const std::vector<EntryPageRef> refs = {{.entries = 3, .records = 200, .chunk_pages = 0, .summary = {std::byte{1}}},
                                          {.entries = 1, .records = 60, .chunk_pages = 2, .summary = {std::byte{2}}}};
  const std::uint64_t pages_size = refs[0].size() + refs[1].size();
  const std::string table = EncodeEntryPageRefs(refs);
  ASSERT_EQ(table.size(), 2 * kEntryPageRefSize);
  auto read = ReadPageTable(PagedIndex(refs, 4, pages_size), table);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, refs);

  // Builds a single ref with no chunk pages; its size() then supplies the matching table offset
  // for the cases below.
  const auto one = [](std::uint32_t entries, std::uint32_t records) {
    return std::vector<EntryPageRef>{{.entries = entries, .records = records}};
  };
  struct Case {
    const char* name;
    std::vector<EntryPageRef> refs;
    std::uint64_t entries;
    std::uint64_t pages_size;
  } cases[] = {
      {"pages of fewer entries than the index has", refs, 5, pages_size},
      {"pages that do not end where the table starts", refs, 4, pages_size + 1},
      {"a page of no entry", one(0, 0), 1, 0},
      {"a page of more entries than a page holds", one(kMaxPageEntries + 1, 46 * (kMaxPageEntries + 1)),
       kMaxPageEntries + 1, one(kMaxPageEntries + 1, 46 * (kMaxPageEntries + 1))[0].size()},
      {"records too short for their entries", one(2, 91), 2, one(2, 91)[0].size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = ReadPageTable(PagedIndex(c.refs, c.entries, c.pages_size), EncodeEntryPageRefs(c.refs));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "entry pages do not match the entry index");
  }
  // A table other than the one the index names.
  std::string other = table;
  // Flipping one bit keeps the length, so only the hash in the index can reveal the change. The
  // next call drops a byte instead.
  other[5] ^= 1;
  EXPECT_FALSE(ReadPageTable(PagedIndex(refs, 4, pages_size), other));
  EXPECT_FALSE(ReadPageTable(PagedIndex(refs, 4, pages_size), table.substr(0, table.size() - 1)));
}

TEST(EntryPages, UnpagingPutsEveryPartBackInOrderAndNeedsTheWholeFile) {
  const std::string records_a(100, 'a'), records_b(50, 'b');
  const std::string digests_a(2 * kEntryDigestSize, 'x'), digests_b(kEntryDigestSize, 'y');
  const std::string chunks_b(kPageRefSize, 'c');
  const std::vector<std::uint64_t> ends_a = {10, 20}, ends_b = {30};
  // These numbers must agree with the strings above: two entries go with two digests and two ends,
  // and one chunk page with kPageRefSize bytes. Splitting relies on them, as a page is cut by the
  // sizes in its ref.
  const std::vector<EntryPageRef> refs = {{.entries = 2, .records = 100},
                                          {.entries = 1, .records = 50, .chunk_pages = 1}};
  const std::string pages =
      EncodeEntryPage(records_a, digests_a, ends_a, "") + EncodeEntryPage(records_b, digests_b, ends_b, chunks_b);
  ASSERT_EQ(refs[0].size() + refs[1].size(), pages.size());
  // The second page begins right after the first, at refs[0].size(), so an error in that size
  // would shift all four parts read here.
  const EntryPage second = SplitEntryPage(std::string_view(pages).substr(refs[0].size()), refs[1]);
  EXPECT_EQ(second.records, records_b);
  EXPECT_EQ(second.digests, digests_b);
  EXPECT_EQ(second.ends, ends_b);
  EXPECT_EQ(second.chunks, chunks_b);

  EntryIndex index = PagedIndex(refs, 3, pages.size());
  const std::string file = pages + EncodeEntryPageRefs(refs);
  auto flat = Unpage(index, file);
  ASSERT_TRUE(flat) << flat.error().message();
  EXPECT_EQ(flat->Directory.data, records_a + records_b);
  EXPECT_EQ(flat->Digests.data, digests_a + digests_b);
  EXPECT_EQ(flat->Chunks.data, chunks_b);
  EXPECT_FALSE(flat->paged());
  // One byte missing and one byte extra are both refused, so the file must be exactly the pages
  // plus the table.
  for (const std::string& other : {file.substr(0, file.size() - 1), file + "z"}) {
    auto refused = Unpage(index, other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "entry pages do not match the entry index");
  }
  // A paged index holds no entries of its own.
  index.Digests.data = digests_b;
  EXPECT_FALSE(index.Validate());
}

}  // namespace
}  // namespace updater::releases
