#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "internal/releases/chunks.h"
#include "internal/releases/entry_index.h"

namespace updater::releases {
namespace {

// The names of each page when `names` are cut as a publisher cuts them.
std::set<std::vector<std::string>> Pages(const std::vector<std::string>& names) {
  std::set<std::vector<std::string>> pages;
  std::vector<std::string> page;
  for (std::size_t i = 0; i < names.size(); ++i) {
    page.push_back(names[i]);
    if (EndsEntryPage(names[i], page.size()) || i + 1 == names.size()) {
      EXPECT_LE(page.size(), kMaxPageEntries);
      pages.insert(std::exchange(page, {}));
    }
  }
  return pages;
}

TEST(EntryPages, AnAddedOrRemovedNameChangesOnlyItsOwnPage) {
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back("data/" + std::to_string(100000 + i) + ".bin");
  const auto before = Pages(names);
  EXPECT_GT(before.size(), names.size() / 16);
  EXPECT_LT(before.size(), names.size() / 4);

  std::vector<std::string> changed = names;
  changed.insert(changed.begin() + 1000, "data/101000a.bin");
  changed.erase(changed.begin() + 2000);
  const auto after = Pages(changed);
  std::size_t new_pages = 0;
  for (const auto& page : after) new_pages += before.contains(page) ? 0 : 1;
  EXPECT_LE(new_pages, 2u);
}

TEST(EntryPages, ReferencesReadBackAndWhatNoPublisherWritesIsRefused) {
  const std::vector<EntryPageRef> refs = {{.entries = 3, .records = 200, .chunk_pages = 0, .summary = {std::byte{1}}},
                                          {.entries = 1, .records = 60, .chunk_pages = 2, .summary = {std::byte{2}}}};
  const std::string bytes = EncodeEntryPageRefs(refs);
  ASSERT_EQ(bytes.size(), 2 * kEntryPageRefSize);
  auto read = ParseEntryPageRefs(bytes, 4);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, refs);

  const auto with = [&](std::uint32_t entries, std::uint32_t records) {
    std::vector<EntryPageRef> one = {{.entries = entries, .records = records}};
    return EncodeEntryPageRefs(one);
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t entries;
  } cases[] = {
      {"pages of fewer entries than the index has", bytes, 5},
      {"a page of no entry", with(0, 0), 0},
      {"a page of more entries than a page holds", with(kMaxPageEntries + 1, 46 * (kMaxPageEntries + 1)),
       kMaxPageEntries + 1},
      {"records too short for their entries", with(2, 91), 2},
      {"a reference cut short", bytes.substr(0, bytes.size() - 1), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = ParseEntryPageRefs(c.bytes, c.entries);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid entry index");
  }
}

TEST(EntryPages, UnpagingPutsEveryPartBackInOrderAndNeedsTheWholeFile) {
  const std::string records_a(100, 'a'), records_b(50, 'b');
  const std::string digests_a(2 * kEntryDigestSize, 'x'), digests_b(kEntryDigestSize, 'y');
  const std::string chunks_b(kPageRefSize, 'c');
  const std::vector<std::uint64_t> ends_a = {10, 20}, ends_b = {30};
  const std::string file =
      EncodeEntryPage(records_a, digests_a, ends_a, "") + EncodeEntryPage(records_b, digests_b, ends_b, chunks_b);
  const std::vector<EntryPageRef> refs = {{.entries = 2, .records = 100},
                                          {.entries = 1, .records = 50, .chunk_pages = 1}};
  ASSERT_EQ(refs[0].size() + refs[1].size(), file.size());
  const EntryPage second = SplitEntryPage(std::string_view(file).substr(refs[0].size()), refs[1]);
  EXPECT_EQ(second.records, records_b);
  EXPECT_EQ(second.digests, digests_b);
  EXPECT_EQ(second.ends, ends_b);
  EXPECT_EQ(second.chunks, chunks_b);

  EntryIndex index{.Schema = 1,
                   .ArchiveSHA256 = std::string(64, 'e'),
                   .ArchiveSize = 1000,
                   .DirectoryOffset = 500,
                   .Entries = 3,
                   .Pages = {EncodeEntryPageRefs(refs)}};
  ASSERT_TRUE(index.Validate());
  auto flat = Unpage(index, file);
  ASSERT_TRUE(flat) << flat.error().message();
  EXPECT_EQ(flat->Directory.data, records_a + records_b);
  EXPECT_EQ(flat->Digests.data, digests_a + digests_b);
  EXPECT_EQ(flat->Chunks.data, chunks_b);
  EXPECT_TRUE(flat->Pages.data.empty());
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
