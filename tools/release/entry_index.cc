/*
 * Builds the index that names each entry of a release archive with its digest, and signs it.
 * MakeEntryIndex reads the archive through two handles: a ZipArchive that decodes entries, and a
 * RawFile from which ChunkListMaker cuts raw byte ranges. Digests are appended in directory order,
 * one per entry, so entry i's digest lies at i times kEntryDigestSize, and Paginate relies on that
 * to slice them. Paging, when asked for, comes last, because it consumes the directory, digests
 * and chunk references gathered before it. SignEntryIndex is a separate step on the finished
 * index.
 */
#include "tools/release/entry_index.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/releases/encode.h"
#include "internal/releases/encoding.h"
#include "internal/releases/little_endian.h"
#include "internal/releases/sha256.h"
#include "internal/zip/entry_rules.h"
#include "internal/zip/zip_archive.h"
#include "internal/zip/zip_layout.h"
#include "internal/platform/path.h"

namespace updater::tool {

namespace {

// 256 << 10 is 262144 bytes. One heap buffer of this size serves every entry that AppendDigest
// reads.
constexpr std::size_t kReadChunk = std::size_t{256} << 10;

// The digest of one entry's unpacked bytes, appended to `digests` as raw bytes.
Status AppendDigest(const ZipArchive& zip, const ZipEntry& entry, EntryDecoder& decoder, std::span<std::byte> buffer,
                    std::string& digests) {
  // The data are hashed as they are decoded, one buffer at a time, so a large entry is never held
  // whole in memory.
  auto data = EntryData::Open(zip, entry, decoder);
  if (!data) return Fail(data.error());
  releases::Sha256 hash;
  for (;;) {
    auto read = data->Read(buffer);
    if (!read) return Fail(read.error());
    if (*read == 0) break;
    hash.Update(buffer.first(*read));
  }
  // Close can still fail after the last read, so its result is checked before the digest is
  // appended. On any failure `digests` is left as it was.
  if (auto closed = data->Close(); !closed) return closed;
  auto digest = releases::DecodeHex(hash.HexDigest());
  if (!digest) return Fail(digest.error());
  digests += *digest;
  return {};
}

// Moves the entries of `index` (records, digests, chunk list references)
// into entry pages, handed to `sink` in order, then their table, which the
// index names.
Status Paginate(releases::EntryIndex& index, const std::vector<CentralEntry>& records, const PageSink& sink) {
  // Where each entry's bytes end: the next local header, or the directory.
  std::vector<std::uint64_t> ends(records.size());
  // The directory may list entries in another order than their data lie in the file, so the ends
  // come from a sort by offset. With local offsets {500, 0, 200} and the directory at 900,
  // by_offset is {1, 2, 0} and ends becomes {900, 200, 500}, again in directory order.
  std::vector<std::size_t> by_offset(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) by_offset[i] = i;
  std::ranges::sort(by_offset, {}, [&](std::size_t i) { return records[i].local_offset; });
  for (std::size_t k = 0; k < by_offset.size(); ++k) {
    ends[by_offset[k]] = k + 1 < by_offset.size() ? records[by_offset[k + 1]].local_offset
                                                  : static_cast<std::uint64_t>(index.DirectoryOffset);
  }
  auto chunk_refs = releases::ParsePageRefs(index.Chunks.data, index.Entries);
  if (!chunk_refs) return Fail(chunk_refs.error());
  std::vector<releases::EntryPageRef> refs;
  // These three cursors mark where the open page begins in the entries, the directory bytes and
  // the chunk references. They move together when a page is closed; one left behind would pair
  // records with another page's digests or chunks.
  std::size_t first = 0;        // the page's first entry
  std::size_t record_at = 0;    // where its first record starts in the directory
  std::size_t chunk_first = 0;  // its first chunk list reference
  std::uint64_t pages_size = 0;
  releases::EntryPageSummary summary;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const CentralEntry& record = records[i];
    AddToSummary(summary, record, releases::ReadDigest(index.Digests.data, i * releases::kEntryDigestSize));
    // A directory's name loses its one trailing slash before the page rule sees it: "data/" is
    // tested as "data".
    const std::string_view name =
        std::string_view(record.name).substr(0, record.name.size() - (record.name.ends_with('/') ? 1 : 0));
    // The last entry closes its page whatever the rule says, so no entry is left without a page.
    if (!releases::EndsEntryPage(name, i + 1 - first) && i + 1 < records.size()) continue;
    std::size_t records_size = 0;
    for (std::size_t k = first; k <= i; ++k) records_size += records[k].record_size;
    // The references are in entry order, so one forward walk shares them out. With references for
    // entries 2, 2 and 7 and a page ending at entry 4, chunk_end stops at 2 and the third waits
    // for a later page.
    std::size_t chunk_end = chunk_first;
    while (chunk_end < chunk_refs->size() && (*chunk_refs)[chunk_end].entry <= i) ++chunk_end;
    const std::string page = releases::EncodeEntryPage(
        std::string_view(index.Directory.data).substr(record_at, records_size),
        std::string_view(index.Digests.data)
            .substr(first * releases::kEntryDigestSize, (i + 1 - first) * releases::kEntryDigestSize),
        std::span(ends).subspan(first, i + 1 - first),
        std::string_view(index.Chunks.data)
            .substr(chunk_first * releases::kPageRefSize, (chunk_end - chunk_first) * releases::kPageRefSize));
    if (auto written = sink(page); !written) return written;
    pages_size += page.size();
    refs.push_back({.entries = static_cast<std::uint32_t>(i + 1 - first),
                    .records = static_cast<std::uint32_t>(records_size),
                    .chunk_pages = static_cast<std::uint32_t>(chunk_end - chunk_first),
                    .summary = summary.Finish()});
    first = i + 1;
    record_at += records_size;
    chunk_first = chunk_end;
  }
  // The table last, once every page is known.
  const std::string table = releases::EncodeEntryPageRefs(refs);
  if (auto written = sink(table); !written) return written;
  // Cleared only now, because the pages above were cut from views into these strings. Their
  // content now lives in the pages.
  index.Directory = {};
  index.Digests = {};
  index.Chunks = {};
  index.Pages = refs.size();
  // The table goes to the sink right after the pages, so it starts where they end: after pages of
  // 1000 and 1500 bytes, at 2500.
  index.PageTableOffset = pages_size;
  index.PageTableSHA256 = releases::Sha256Hex(table);
  return {};
}

}  // namespace

std::expected<releases::EntryIndex, Error> MakeEntryIndex(const std::filesystem::path& archive,
                                                          const releases::Manifest& manifest, const PageSink& pages,
                                                          const PageSink& entry_pages) {
  auto zip = ZipArchive::Open(archive);
  if (!zip) return Fail(zip.error());
  auto directory = ReadLayout(*zip, archive);
  if (!directory) return Fail(directory.error());
  std::optional<RawFile> raw = RawFile::Open(archive);
  if (!raw) return Fail(platform::PathText(archive) + ": cannot be read");

  // Only the raw bytes are moved out of `directory`; its parsed entries are still needed by the
  // loop and by Paginate.
  releases::EntryIndex index{
      .Schema = 1,
      .ArchiveSHA256 = manifest.SHA256,
      .ArchiveSize = manifest.Size,
      .DirectoryOffset = static_cast<std::int64_t>(directory->offset),
      .Entries = zip->size(),
      .Directory = {std::move(directory->bytes)},
      .Digests = {},
  };
  // Entries that unpack to no file: the digest of nothing.
  const std::string empty_digest = *releases::DecodeHex(releases::Sha256Hex(""));
  index.Digests.data.reserve(index.Entries * releases::kEntryDigestSize);
  EntryDecoder decoder(NewInflater());
  std::vector<std::byte> buffer(kReadChunk);
  ChunkListMaker chunks(pages);
  for (std::uint64_t i = 0; i < zip->size(); ++i) {
    auto entry = zip->entry(i);
    if (!entry) return Fail(entry.error());
    // The same test extract makes: a stored name ending in "/" or directory attributes.
    const bool is_directory = directory->entries[i].name.ends_with('/') ||
                              ModeFromAttributes(entry->host, entry->external).type == EntryType::kDirectory;
    // A directory still takes a digest slot, or the digests of later entries would shift.
    if (is_directory) {
      index.Digests.data += empty_digest;
      continue;
    }
    // An empty sink skips chunking altogether. Otherwise Add already returns the digest of an
    // entry it could cut, which saves decoding it again; when it returns nothing, the entry falls
    // through to AppendDigest.
    if (pages) {
      auto chunked = chunks.Add(*raw, directory->entries[i], static_cast<std::uint32_t>(i));
      if (!chunked) return Fail(chunked.error());
      if (*chunked) {
        index.Digests.data.append(reinterpret_cast<const char*>((*chunked)->data()), (*chunked)->size());
        continue;
      }
    }
    if (auto added = AppendDigest(*zip, *entry, decoder, buffer, index.Digests.data); !added)
      return Fail(added.error());
  }
  index.Chunks.data = releases::EncodePageRefs(chunks.refs());
  // Must follow the assignment of Chunks, which Paginate parses and then clears.
  if (entry_pages) {
    if (auto paged = Paginate(index, directory->entries, entry_pages); !paged) return Fail(paged.error());
  }
  if (auto valid = index.Validate(); !valid) return Fail(valid.error());
  return index;
}

// Has three outcomes: an error when signing fails, nothing when the envelope is too large, or the
// envelope. The limit applies to the signed size, and an envelope of exactly kMaxEntryIndexSize
// still passes.
std::expected<std::optional<std::string>, Error> SignEntryIndex(const releases::EntryIndex& index,
                                                                const SigningKey& key) {
  auto signed_index = key.SignEnvelope(releases::Encode(index));
  if (!signed_index) return Fail(signed_index.error());
  if (signed_index->size() > releases::kMaxEntryIndexSize) return std::nullopt;
  return std::move(*signed_index);
}

}  // namespace updater::tool
