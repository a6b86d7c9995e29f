/*
 * Opens a signed entry index, checks its shape, and rebuilds an index with inline entries from one
 * whose entries lie in a separate pages file. The checks run downward from the signature:
 * VerifyEntryIndex yields the index, the index's hash vouches for the table in ReadPageTable, and
 * each table row gives the lengths by which SplitEntryPage cuts a page. Writers and readers share
 * fixed layouts, so a change to one side needs the same change to the other.
 */
#include "internal/releases/entry_index.h"

#include <utility>

#include "internal/releases/chunks.h"
#include "internal/releases/decode.h"
#include "internal/releases/envelope.h"
#include "internal/releases/little_endian.h"
#include "internal/releases/manifest.h"

namespace updater::releases {

namespace {

bool IsLowerHex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A central record: 46 bytes, then a name, an extra field and a comment of
// at most 65535 bytes each.
constexpr std::uint64_t kMaxCentralRecord = 46 + 3 * 65535;
constexpr std::uint64_t kEndSize = 8;
// Beyond any release: 30000 entries of at most a central record, a digest and
// an end each.
constexpr std::uint64_t kMaxPagesFile = std::uint64_t{1} << 40;
// Keeps the page table's size, and its sum with the table's offset, far from overflowing 64 bits
// once Validate has passed.
constexpr std::uint64_t kMaxPages = std::uint64_t{1} << 20;

}  // namespace

Status EntryIndex::Validate() const {
  const bool archive = Schema == 1 && ArchiveSize >= 1 && ArchiveSize <= kMaxArchiveSize &&
                       ArchiveSHA256.size() == 64 && IsLowerHex(ArchiveSHA256) && DirectoryOffset >= 0 &&
                       DirectoryOffset <= ArchiveSize;
  // A paged index must leave all three inline fields empty and have at least one entry per page.
  // For an inline one, the division is tested before the multiplication because Entries * 32 can
  // wrap: 2^59 entries would give 0 and match empty digests.
  const bool entries = paged() ? Directory.data.empty() && Digests.data.empty() && Chunks.data.empty() &&
                                     Pages <= Entries && Pages <= kMaxPages && PageTableOffset <= kMaxPagesFile &&
                                     PageTableSHA256.size() == 64 && IsLowerHex(PageTableSHA256)
                               : Directory.data.size() <= static_cast<std::uint64_t>(ArchiveSize - DirectoryOffset) &&
                                     Entries <= Digests.data.size() / kEntryDigestSize &&
                                     Digests.data.size() == Entries * kEntryDigestSize && PageTableOffset == 0 &&
                                     PageTableSHA256.empty();
  const auto digest = [](const std::string& hex) { return hex.size() == 64 && IsLowerHex(hex); };
  const bool patch = patched() ? digest(PatchBase) && digest(PatchResult) && digest(PatchSHA256) &&
                                     PatchSize <= static_cast<std::uint64_t>(kMaxArchiveSize)
                               : PatchBase.empty() && PatchResult.empty() && PatchSHA256.empty();
  if (!archive || !entries || !patch) return Fail("invalid entry index");
  return {};
}

std::expected<EntryIndex, Error> VerifyEntryIndex(std::string_view data, const Keys& keys) {
  auto payload = OpenEnvelope(
      data, keys,
      {.limit = kMaxEntryIndexSize, .too_large = "entry index too large", .invalid = "invalid signed entry index"});
  if (!payload) return Fail(payload.error());
  EntryIndex index;
  if (Status decoded = Decode(*payload, index); !decoded) return Fail(decoded.error());
  if (Status valid = index.Validate(); !valid) return Fail(valid.error());
  return index;
}

bool EndsEntryPage(std::string_view name, std::size_t entries_in_page) {
  Sha256 hash;
  hash.Update(name);
  // The top three bits are zero for first bytes 0x00 to 0x1F, about one name in eight; the cap
  // ends longer runs at 64 entries.
  return (static_cast<unsigned char>(hash.RawDigest()[0]) >> 5) == 0 || entries_in_page >= kMaxPageEntries;
}

SummaryKind KindForSummary(bool directory, bool executable) {
  if (directory) return SummaryKind::kDirectory;
  return executable ? SummaryKind::kExecutable : SummaryKind::kFile;
}

// The name's length goes first so that bytes cannot move between the name and the fields after it
// and still give the same input. Whoever compares summaries must feed identical bytes, so field
// order and widths are part of the format.
void EntryPageSummary::Add(std::string_view name, SummaryKind kind, std::uint64_t size, const Sha256Digest& digest) {
  std::string fed;
  PutLE(fed, name.size(), 2);
  fed += name;
  PutLE(fed, static_cast<std::uint64_t>(kind), 1);
  PutLE(fed, size, 8);
  PutDigest(fed, digest);
  hash_.Update(fed);
}

// Adds up in 64 bits because the fields are only 32 bits wide. Two entries with 120 record bytes
// and no chunk pages take 120 + 2 * (32 + 8) = 200 bytes.
std::uint64_t EntryPageRef::size() const {
  return records + std::uint64_t{entries} * (kEntryDigestSize + kEndSize) + std::uint64_t{chunk_pages} * kPageRefSize;
}

std::string EncodeEntryPageRefs(std::span<const EntryPageRef> refs) {
  std::string out;
  out.reserve(refs.size() * kEntryPageRefSize);
  for (const EntryPageRef& ref : refs) {
    PutLE(out, ref.entries, 4);
    PutLE(out, ref.records, 4);
    PutLE(out, ref.chunk_pages, 4);
    PutDigest(out, ref.summary);
  }
  return out;
}

std::uint64_t EntryIndex::page_table_size() const { return Pages * kEntryPageRefSize; }

std::expected<std::vector<EntryPageRef>, Error> ReadPageTable(const EntryIndex& index, std::string_view bytes) {
  constexpr const char* kInvalid = "entry pages do not match the entry index";
  // The length is compared before hashing, so input of the wrong size costs no hash, and the loop
  // below is sure to read whole references.
  if (!index.paged() || bytes.size() != index.page_table_size() || Sha256Hex(bytes) != index.PageTableSHA256) {
    return Fail(kInvalid);
  }
  const std::uint64_t entries = index.Entries;
  std::vector<EntryPageRef> refs;
  refs.reserve(bytes.size() / kEntryPageRefSize);
  std::uint64_t listed = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kEntryPageRefSize) {
    const EntryPageRef ref{.entries = static_cast<std::uint32_t>(GetLE(bytes, at, 4)),
                           .records = static_cast<std::uint32_t>(GetLE(bytes, at + 4, 4)),
                           .chunk_pages = static_cast<std::uint32_t>(GetLE(bytes, at + 8, 4)),
                           .summary = ReadDigest(bytes, at + 12)};
    // A chunked entry has at most one page per kMinChunk of its bytes.
    if (ref.entries == 0 || ref.entries > kMaxPageEntries || ref.records < ref.entries * std::uint64_t{46} ||
        ref.records > ref.entries * kMaxCentralRecord ||
        ref.chunk_pages > ref.entries * (static_cast<std::uint64_t>(kMaxUnpackedSize) / kMinChunk + 1)) {
      return Fail(kInvalid);
    }
    listed += ref.entries;
    refs.push_back(ref);
  }
  std::uint64_t pages_size = 0;
  for (const EntryPageRef& ref : refs) pages_size += ref.size();
  // The page sizes must sum exactly to the table's offset: the pages then fill the file up to the
  // table without a gap, and each page is found by adding up the sizes before it.
  if (listed != entries || pages_size != index.PageTableOffset) return Fail(kInvalid);
  return refs;
}

std::string EncodeEntryPage(std::string_view records, std::string_view digests, std::span<const std::uint64_t> ends,
                            std::string_view chunks) {
  std::string out;
  out.reserve(records.size() + digests.size() + ends.size() * kEndSize + chunks.size());
  out += records;
  out += digests;
  for (const std::uint64_t end : ends) PutLE(out, end, kEndSize);
  out += chunks;
  return out;
}

// Records, digests and chunks are views into bytes, so the caller's buffer must outlive the page;
// only the ends are copied. With two entries and 120 record bytes, digests start at 120, ends at
// 184 and chunks at 200.
EntryPage SplitEntryPage(std::string_view bytes, const EntryPageRef& ref) {
  EntryPage page{.records = bytes.substr(0, ref.records),
                 .digests = bytes.substr(ref.records, std::size_t{ref.entries} * kEntryDigestSize)};
  const std::size_t ends = ref.records + page.digests.size();
  page.ends.reserve(ref.entries);
  for (std::uint32_t i = 0; i < ref.entries; ++i) page.ends.push_back(GetLE(bytes, ends + i * kEndSize, kEndSize));
  page.chunks = bytes.substr(ends + std::size_t{ref.entries} * kEndSize);
  return page;
}

std::expected<EntryIndex, Error> Unpage(const EntryIndex& index, std::string_view pages_file) {
  constexpr const char* kMismatch = "entry pages do not match the entry index";
  // Must come before the substr below, which throws when the offset lies past the end of the file.
  if (pages_file.size() != index.PageTableOffset + index.page_table_size()) return Fail(kMismatch);
  auto refs = ReadPageTable(index, pages_file.substr(index.PageTableOffset));
  if (!refs) return Fail(refs.error());
  EntryIndex flat = index;
  // Zero pages makes paged() false, so the final Validate applies the inline rules, which also
  // demand a zero table offset and an empty table hash.
  flat.Pages = 0;
  flat.PageTableOffset = 0;
  flat.PageTableSHA256.clear();
  std::uint64_t at = 0;
  for (const EntryPageRef& ref : *refs) {
    const EntryPage page = SplitEntryPage(pages_file.substr(at, ref.size()), ref);
    flat.Directory.data += page.records;
    flat.Digests.data += page.digests;
    flat.Chunks.data += page.chunks;
    at += ref.size();
  }
  if (auto valid = flat.Validate(); !valid) return Fail(valid.error());
  return flat;
}

}  // namespace updater::releases
