/*
 * Pins the digest that stands for a set of release files and the table at the head of a patch
 * file. The table is encoded from records and parsed back from the head bytes together with the
 * size of the whole file, so the parser can check that table and patches fill the file exactly.
 * The refusal cases damage an encoded table or build one byte by byte, and each must end in the
 * same message.
 */
#include "internal/releases/patch_file.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/releases/little_endian.h"

namespace updater::releases {
namespace {

// Gives the raw digest bytes, which is the form ReleaseFile holds, rather than hex text.
Sha256Digest DigestOf(std::string_view text) {
  Sha256 hash;
  hash.Update(std::as_bytes(std::span(text)));
  return hash.RawDigest();
}

// The digest of a release's files is the same whatever order they are
// listed in, and changes with any name, size or content.
TEST(FilesDigestTest, NamesEachFileBySizeAndContentInAnyOrder) {
  const std::vector<ReleaseFile> files = {{"a", 1, DigestOf("1")}, {"b/c", 2, DigestOf("2")}};
  const Sha256Digest digest = FilesDigest(files);
  EXPECT_EQ(FilesDigest({files[1], files[0]}), digest);
  EXPECT_NE(FilesDigest({files[0]}), digest);
  // This and the next two lines change one field of the second file at a time, name, size and
  // content, so a field left out of the digest fails its own line.
  EXPECT_NE(FilesDigest({files[0], {"b/d", 2, DigestOf("2")}}), digest);
  EXPECT_NE(FilesDigest({files[0], {"b/c", 3, DigestOf("2")}}), digest);
  EXPECT_NE(FilesDigest({files[0], {"b/c", 2, DigestOf("3")}}), digest);
  // A name's end is not the next name's start.
  EXPECT_NE(FilesDigest({{"ab", 1, DigestOf("1")}}), FilesDigest({{"a", 1, DigestOf("1")}, {"b", 1, DigestOf("1")}}));
}

// Covers every operation these tests encode, with the executable flag both set and unset on
// patches. The two patch lengths add up to 7 + 3 = 10, which is why the tests append ten bytes to
// the table; a change to either length needs the same change there.
const std::vector<PatchRecord> kRecords = {
    {.op = PatchOp::kDirectory, .name = "data"},
    {.op = PatchOp::kPatch, .executable = true, .name = "game.exe", .size = 100, .length = 7},
    {.op = PatchOp::kRemove, .name = "old.txt"},
    {.op = PatchOp::kExecutable, .name = "tool"},
    {.op = PatchOp::kPatch, .name = "data/new.bin", .size = 0, .length = 3},
};

TEST(PatchTableTest, ReadsWhatItWrites) {
  const std::string table = EncodePatchTable(kRecords);
  auto parsed = ParsePatchTable(table + "0123456789", table.size() + 10);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->records, kRecords);
  // The patches value is the offset of the first patch byte, directly behind the table.
  EXPECT_EQ(parsed->patches, table.size());
}

TEST(PatchTableTest, RefusesWhatDoesNotAddUp) {
  const std::string table = EncodePatchTable(kRecords);
  const std::string file = table + "0123456789";
  struct Case {
    const char* name;
    std::string head;
    std::uint64_t size;
  } cases[] = {
      {"empty", "", 0},
      {"cut in a record", table.substr(0, table.size() - 1), file.size()},
      {"patches longer than the file", file, file.size() - 1},
      {"patches shorter than the file", file, file.size() + 1},
      {"more records than bytes",
       [&] {
         // The count is stored low byte first in the first four bytes, so this raises it from 5 to
         // 127 records without adding any.
         std::string more = file;
         more[0] = '\x7f';
         return more;
       }(),
       file.size()},
      {"an unknown op",
       [&] {
         std::string changed = file;
         // The first record starts behind the four-byte count, and its first byte is the
         // operation.
         changed[4] = 9;
         return changed;
       }(),
       file.size()},
      {"an executable removal",
       [&] {
         std::string changed = EncodePatchTable(std::vector<PatchRecord>{{.op = PatchOp::kRemove, .name = "x"}});
         changed[5] = 1;
         return changed;
       }(),
       10},
      {"an empty name",
       [&] {
         std::string changed;
         PutLE(changed, 1, 4);
         PutLE(changed, static_cast<std::uint8_t>(PatchOp::kDirectory), 1);
         // Three zero bytes cover the flag byte and the two-byte name length.
         PutLE(changed, 0, 3);
         return changed;
       }(),
       8},
      {"a patch length past the end",
       [&] {
         std::string changed;
         PutLE(changed, 1, 4);
         PutLE(changed, static_cast<std::uint8_t>(PatchOp::kPatch), 1);
         PutLE(changed, 0, 1);
         PutLE(changed, 1, 2);
         changed += "x";
         PutLE(changed, 1, 8);
         // The table takes 4 + 1 + 1 + 2 + 1 + 8 + 8 = 25 bytes, which leaves 4 of the 29 for
         // patches, while the record claims 2^64 - 1.
         PutLE(changed, ~std::uint64_t{0}, 8);
         return changed;
       }(),
       29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParsePatchTable(c.head, c.size);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "invalid patch file");
  }
}

}  // namespace
}  // namespace updater::releases
