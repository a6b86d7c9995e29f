#ifndef UPDATER_INTERNAL_RELEASES_ENTRY_INDEX_H_
#define UPDATER_INTERNAL_RELEASES_ENTRY_INDEX_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/releases/fields.h"
#include "internal/releases/keys.h"
#include "internal/releases/sha256.h"

namespace updater::releases {

// Published beside each archive, at the manifest's url followed by this:
// the same host and path, so the same origin policy admits it.
inline constexpr std::string_view kEntryIndexSuffix = ".index";

// Largest signed entry index accepted. A release holds at most 30000
// entries; each takes a central record (46 bytes, a name of at most 240
// bytes, its extra field) and a 32-byte digest, about 350 bytes at worst,
// which base64 makes about 470: 30000 of them fit in 16 MiB.
inline constexpr std::size_t kMaxEntryIndexSize = std::size_t{16} << 20;

// Where every entry of one release archive lies and what it unpacks to,
// signed like the manifest: a client fetches only the entries it does not
// have out of the very same archive. The entries are the archive's own
// central directory, byte for byte, so names, modes and sizes are read by
// the code that reads the archive; `digests` adds the SHA-256 of each
// entry's unpacked bytes, 32 bytes per entry in directory order (a
// directory has the digest of nothing).
//
// A paged index holds none of that itself: it names the table of the entry
// pages (below) at the end of a file beside the archive, by its place and
// SHA-256; the pages hold the same records, digests and chunk list
// references a few entries at a time. The table stays out of the index: in
// the envelope's base64 of the payload's base64 it would take 16 bytes
// for every 9.
struct EntryIndex {
  std::int64_t Schema = 0;
  std::string ArchiveSHA256{};       // the archive's SHA-256, as in its manifest
  std::int64_t ArchiveSize = 0;      // the archive's length, as in its manifest
  std::int64_t DirectoryOffset = 0;  // where the central directory starts: the end of all entries
  std::uint64_t Entries = 0;         // records in `directory`
  Bytes Directory{};                 // the central directory's records
  Bytes Digests{};
  // The chunk list's pages of each large entry (EncodePageRefs, chunks.h);
  // none when the release was published without one.
  Bytes Chunks{};
  // The entry pages, none when the index holds its entries itself; where
  // their table (EncodeEntryPageRefs) starts in the entry pages file, which
  // it ends, and its SHA-256.
  std::uint64_t Pages = 0;
  std::uint64_t PageTableOffset = 0;
  std::string PageTableSHA256{};
  // The patch from the release before (patch_file.h), none when the
  // publisher had no release before: the digest of the files it applies to
  // and of the files it makes (FilesDigest), and the patch file's size and
  // SHA-256.
  std::string PatchBase{};
  std::string PatchResult{};
  std::uint64_t PatchSize = 0;
  std::string PatchSHA256{};

  bool paged() const { return Pages > 0; }
  bool patched() const { return PatchSize > 0; }
  std::uint64_t page_table_size() const;

  // The shape a client relies on: schema 1, an archive of 1 to 2^30 bytes
  // and a 64-digit lower-case hash, the directory within the archive, one
  // digest per entry or, paged, whole page references and no entries of its
  // own ("invalid entry index" otherwise). Whether the records parse and
  // meet the entry rules is the reader's to check.
  [[nodiscard]] Status Validate() const;

  static constexpr auto Fields() {
    return std::to_array<Field<EntryIndex>>({
        {"schema", &EntryIndex::Schema},
        {"archive_sha256", &EntryIndex::ArchiveSHA256},
        {"archive_size", &EntryIndex::ArchiveSize},
        {"directory_offset", &EntryIndex::DirectoryOffset},
        {"entries", &EntryIndex::Entries},
        {"directory", &EntryIndex::Directory},
        {"digests", &EntryIndex::Digests},
        {"chunks", &EntryIndex::Chunks, Omit::kWhenEmpty},
        {"pages", &EntryIndex::Pages, Omit::kWhenEmpty},
        {"page_table_offset", &EntryIndex::PageTableOffset, Omit::kWhenEmpty},
        {"page_table_sha256", &EntryIndex::PageTableSHA256, Omit::kWhenEmpty},
        {"patch_base", &EntryIndex::PatchBase, Omit::kWhenEmpty},
        {"patch_result", &EntryIndex::PatchResult, Omit::kWhenEmpty},
        {"patch_size", &EntryIndex::PatchSize, Omit::kWhenEmpty},
        {"patch_sha256", &EntryIndex::PatchSHA256, Omit::kWhenEmpty},
    });
  }
};

inline constexpr std::size_t kEntryDigestSize = 32;

// The only way to obtain an EntryIndex: the envelope as Verify checks a
// manifest's (at most kMaxEntryIndexSize bytes: "entry index too large";
// "invalid signed entry index"; "release signature verification failed"),
// then the strict reader and Validate.
[[nodiscard]] std::expected<EntryIndex, Error> VerifyEntryIndex(std::string_view data, const Keys& keys);

// Entry pages. A release of 20,000 small files has an index of megabytes,
// most of which a client that lacks a hundred of them does not need: what
// it needs is to learn which entries differ from its own files, and the
// records of those. So the entries are listed a few at a time in pages, in
// a static file at the manifest's url followed by kEntryPagesSuffix, and
// the signed index names each page by a summary of what its entries unpack
// to (name, kind, size, digest) that a client computes from its installed
// files as well: it fetches only the pages whose summary it cannot make.
// Pages end where the names say (after a name whose SHA-256 starts with
// three zero bits), so a file added or removed changes only its own page.
// Only the summary is trusted: the records' offsets and sizes and the
// chunk list references say where to fetch from, and what is fetched is
// checked against the digests.
inline constexpr std::string_view kEntryPagesSuffix = ".entries";
inline constexpr std::size_t kMaxPageEntries = 64;

// Whether a page ends after the entry `name` (without a directory's "/"),
// its `entries_in_page`-th.
bool EndsEntryPage(std::string_view name, std::size_t entries_in_page);

// What a page summary says of an entry's kind. The execute bit counts
// wherever the updater installs it; a Windows client, whose files have none,
// fetches the pages of entries an archive marks executable.
enum class SummaryKind : std::uint8_t { kFile = 0, kExecutable = 1, kDirectory = 2 };
SummaryKind KindForSummary(bool directory, bool executable);

// The summary of one page, fed its entries in order.
class EntryPageSummary {
 public:
  void Add(std::string_view name, SummaryKind kind, std::uint64_t size, const Sha256Digest& digest);
  Sha256Digest Finish() { return hash_.RawDigest(); }

 private:
  Sha256 hash_;
};

// One page as the page table names it; the pages lie back to back in the
// entry pages file, in order, from its start.
struct EntryPageRef {
  std::uint32_t entries = 0;      // 1 to kMaxPageEntries
  std::uint32_t records = 0;      // bytes of its central records
  std::uint32_t chunk_pages = 0;  // chunk list references of its entries
  Sha256Digest summary{};

  // Bytes the page takes in the file.
  std::uint64_t size() const;
  friend bool operator==(const EntryPageRef&, const EntryPageRef&) = default;
};

inline constexpr std::size_t kEntryPageRefSize = 12 + kSha256Size;

std::string EncodeEntryPageRefs(std::span<const EntryPageRef> refs);
// The page table of the paged `index` in `table`: its length and SHA-256
// what the index says, whole references whose entries add up to the
// index's, each page within its bounds and all of them before the table
// ("entry pages do not match the entry index").
[[nodiscard]] std::expected<std::vector<EntryPageRef>, Error> ReadPageTable(const EntryIndex& index,
                                                                            std::string_view table);

// A page's parts: its entries' central records, their digests and where
// each entry's bytes end in the archive (the next entry's local header or
// the central directory), then the chunk list references (PageRef) of its
// large entries, which number entries as the whole index does.
struct EntryPage {
  std::string_view records{};
  std::string_view digests{};
  std::vector<std::uint64_t> ends{};
  std::string_view chunks{};
};

std::string EncodeEntryPage(std::string_view records, std::string_view digests, std::span<const std::uint64_t> ends,
                            std::string_view chunks);
// The parts of `bytes`, which must be ref.size() long.
EntryPage SplitEntryPage(std::string_view bytes, const EntryPageRef& ref);

// The paged `index` with the entries of `pages_file` put back in it, as an
// index that holds its entries itself ("entry pages do not match the entry
// index" when the file is not as long as its pages). For the tools, which
// check every page.
[[nodiscard]] std::expected<EntryIndex, Error> Unpage(const EntryIndex& index, std::string_view pages_file);

}  // namespace updater::releases

#endif  // UPDATER_INTERNAL_RELEASES_ENTRY_INDEX_H_
