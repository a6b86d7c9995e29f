/*
 * Turns a release's entry index into a list of checked entries, each with its size, digest and
 * place in the archive. FlatEntries reads them from the index itself; PagedEntries takes the page
 * table that FetchPageTable reads, reuses pages the installed files already make and downloads the
 * rest. Both pass each entry through Admit and finish with AttachChunkPages. The list follows
 * index order, because chunk references name entries by position. Entries point into
 * `out.records`, `out.pages` and the installed list, so these must stay in place while the entries
 * are used.
 */
#include "internal/updater/entry_list.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "internal/platform/file.h"
#include "internal/releases/encoding.h"
#include "internal/releases/little_endian.h"
#include "internal/updater/extract.h"
#include "internal/updater/ranges.h"

namespace updater {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUnsupportedEntry = "entry index names an unsupported entry";

// Checks `entry` as extraction would, by its stored name and type: the name
// and type rules, the method, the unpacked-size limit (`total` so far).
Status Admit(EntryRules& rules, Entry& entry, std::string_view stored, EntryType type, const CentralEntry* record,
             std::int64_t& total, std::int64_t limit) {
  auto checked = rules.Check(stored, type);
  if (!checked) return Fail(checked.error());
  entry.directory = checked->directory;
  // An installed entry has no record: its name is already set, and there is no method or flag to
  // check.
  if (record != nullptr) {
    entry.name = checked->name;
    // Bit 0 marks an encrypted entry.
    if (!entry.directory &&
        ((record->method != kMethodStored && record->method != kMethodDeflated) || (record->flags & 1) != 0)) {
      return Fail(kUnsupportedEntry);
    }
  }
  if (entry.directory) return {};
  // Compares with what is left instead of adding first, so a huge size cannot overflow the sum.
  // With a limit of 100 and 70 used, 30 passes and 31 is refused.
  if (entry.size > static_cast<std::uint64_t>(limit - total)) return Fail(kOverLimit);
  total += static_cast<std::int64_t>(entry.size);
  return {};
}

// Gives each entry with a chunk list its pages; only a file larger than one chunk is listed in chunks.
Status AttachChunkPages(Entries& entries) {
  const auto& pages = entries.pages;
  // Each turn takes one run of references to the same entry: references to 2, 2, 5 give entry 2 a
  // span of two and entry 5 a span of one.
  for (auto page = pages.begin(); page != pages.end();) {
    Entry& entry = entries.list[page->entry];
    if (entry.record == nullptr || entry.directory || entry.size <= releases::kChunkedAbove)
      return Fail(kIndexMismatch);
    const auto last =
        std::ranges::find_if(page, pages.end(), [&](const auto& ref) { return ref.entry != page->entry; });
    entry.pages = std::span(page, last);
    page = last;
  }
  return {};
}

}  // namespace

// The entries of an index that holds them itself, under the rules extraction applies.
Status FlatEntries(const releases::EntryIndex& index, const releases::Manifest& manifest, Entries& out) {
  auto records = ParseCentralDirectory(index.Directory.data, index.Entries);
  auto pages = releases::ParsePageRefs(index.Chunks.data, index.Entries);
  if (!records || !pages || !LaidApart(*records, static_cast<std::uint64_t>(index.DirectoryOffset))) {
    return Fail(kIndexMismatch);
  }
  // Moved into place before the list is built, since the entries keep pointers to these records.
  out.records = std::move(*records);
  out.pages = std::move(*pages);
  EntryRules rules(manifest.Platform);
  rules.reserve(out.records.size());
  out.list.reserve(out.records.size());
  std::int64_t total = 0;
  for (std::size_t i = 0; i < out.records.size(); ++i) {
    const CentralEntry& record = out.records[i];
    Entry& entry = out.list.emplace_back(Entry{
        .record = &record,
        .mode = ModeFromAttributes(record.host, record.external),
        .size = record.size,
        .digest = releases::EncodeHex(
            std::string_view(index.Digests.data).substr(i * releases::kEntryDigestSize, releases::kEntryDigestSize))});
    if (auto admitted = Admit(rules, entry, record.name, entry.mode.type, &record, total, manifest.UnpackedSize);
        !admitted) {
      return admitted;
    }
  }
  // Sorts pointers, not the list itself, which must keep index order for the chunk references.
  // They are taken once the list is complete, so no growth can move the entries.
  std::vector<Entry*> by_offset;
  by_offset.reserve(out.list.size());
  for (Entry& entry : out.list) by_offset.push_back(&entry);
  std::ranges::sort(by_offset, {}, [](const Entry* entry) { return entry->record->local_offset; });
  for (std::size_t k = 0; k < by_offset.size(); ++k) {
    // An entry ends where the next one by offset starts, and the last ends at the central
    // directory. Offsets 0, 500, 200 with the directory at 900 give the ends 200, 900, 500.
    by_offset[k]->end = k + 1 < by_offset.size() ? by_offset[k + 1]->record->local_offset
                                                 : static_cast<std::uint64_t>(index.DirectoryOffset);
  }
  return AttachChunkPages(out);
}

// Whether the index lists what every release of its platform must hold
// (extraction checks the same on the unpacked files): without them the
// changed entries could only fail the install after they were fetched.
bool ListsEssentials(const std::vector<Entry>& entries, const releases::Manifest& manifest) {
  const auto listed = [&](std::string_view name, bool directory) {
    return std::ranges::any_of(entries, [&](const Entry& entry) {
      // An archive may hold files of a directory without an entry for the directory. The "/" test
      // lets "Game.app/Contents" count for "Game.app" but not "Game.app2".
      if (directory && entry.name.starts_with(name) && entry.name.size() > name.size() &&
          entry.name[name.size()] == '/') {
        return true;  // a directory implied by what it holds
      }
      return entry.name == name && entry.directory == directory;
    });
  };
  if (manifest.Platform == releases::kMacPlatform) return listed(manifest.Entrypoint, true);
  const auto file = [&](const std::string& name) { return listed(name, false); };
  if (manifest.Platform == releases::kWindowsPlatform) return std::ranges::all_of(RequiredNames(manifest), file);
  // On other platforms the entry point may be a file or a directory.
  return file(manifest.Entrypoint) || listed(manifest.Entrypoint, true);
}

// The page table of the paged `index`, fetched from the end of the entry
// pages at `url` through `path`.
std::expected<std::vector<releases::EntryPageRef>, Error> FetchPageTable(const HttpClient& client, const Context& ctx,
                                                                         const std::string& url,
                                                                         const releases::EntryIndex& index,
                                                                         const fs::path& path) {
  // The table is the last thing in that file, so its end is also the total size the fetch is
  // given.
  const Span table{index.PageTableOffset, index.PageTableOffset + index.page_table_size()};
  if (auto got = FetchSpans(client, ctx, url, static_cast<std::int64_t>(table.end), {table}, path); !got) {
    return Fail(got.error());
  }
  auto file = platform::File::OpenRead(path);
  if (!file) return Fail(file.error());
  std::string bytes(index.page_table_size(), '\0');
  if (auto read = ReadExact(*file, 0, std::as_writable_bytes(std::span(bytes)), kBadEntryPages); !read) {
    return Fail(read.error());
  }
  return releases::ReadPageTable(index, bytes);
}

// The entries of a paged index, under the rules extraction applies: a page
// whose summary the installed files make is theirs; the others are fetched
// from the entry pages at `url` into `path`, must hold records that parse,
// chunk list references of their own entries and have their summary.
// `fetched_bytes` counts what was fetched.
Status PagedEntries(const HttpClient& client, const Context& ctx, const std::string& url,
                    const releases::EntryIndex& index, const std::vector<releases::EntryPageRef>& refs,
                    const releases::Manifest& manifest, const std::vector<LocalEntry>& installed, const fs::path& path,
                    Entries& out, std::uint64_t& fetched_bytes) {
  // Must feed the same fields as AddToSummary does for fetched records, or an unchanged page would
  // not be recognized.
  const auto summary_of = [&](std::span<const LocalEntry> entries) {
    releases::EntryPageSummary summary;
    for (const LocalEntry& entry : entries) {
      summary.Add(entry.name, releases::KindForSummary(entry.directory, entry.executable), entry.size, entry.digest);
    }
    return summary.Finish();
  };
  std::unordered_map<releases::Sha256Digest, std::span<const LocalEntry>, LocalChunks::DigestHash> held;
  for (std::size_t first = 0, i = 0; i < installed.size(); ++i) {
    // Cuts the installed files into pages by the name and the count so far. With `first` 4 and `i`
    // 6 the count is 3 and the page holds files 4 to 6. The last file closes its page even where
    // no boundary falls.
    if (!releases::EndsEntryPage(installed[i].name, i + 1 - first) && i + 1 < installed.size()) continue;
    const auto page = std::span(installed).subspan(first, i + 1 - first);
    held.try_emplace(summary_of(page), page);
    first = i + 1;
  }

  std::vector<Span> wanted;
  std::uint64_t at = 0;
  for (const releases::EntryPageRef& ref : refs) {
    // `at` moves on for held pages too, because spans are offsets in the full file. Sizes 300,
    // 200, 100 with the second page held give 0 to 300 and 500 to 600.
    if (!held.contains(ref.summary)) wanted.push_back({at, at + ref.size()});
    at += ref.size();
  }
  const FetchedSpans fetched(Join(std::move(wanted)));
  platform::File pages;
  // With every page held there is no request, and `pages` stays unopened because the loop below
  // skips each held page.
  if (!fetched.spans().empty()) {
    const auto total = static_cast<std::int64_t>(index.PageTableOffset + index.page_table_size());
    if (auto got = FetchSpans(client, ctx, url, total, fetched.spans(), path); !got) {
      return Fail(got.error());
    }
    auto opened = platform::File::OpenRead(path);
    if (!opened) return Fail(opened.error());
    pages = std::move(*opened);
    for (const Span& span : fetched.spans()) fetched_bytes += span.end - span.first;
  }

  // Records and references first, then the entries that point into them.
  struct Source {
    std::span<const LocalEntry> held{};  // the installed entries of a page they make
    // An index rather than a pointer, since `out.records` can move in memory as later pages are
    // appended.
    std::size_t first_record = 0;        // or the fetched records of one
    std::size_t records = 0;
  };
  std::vector<Source> sources;
  std::vector<std::string> digests;
  std::vector<std::uint64_t> ends;
  std::string bytes;
  at = 0;
  std::uint32_t first_entry = 0;
  for (const releases::EntryPageRef& ref : refs) {
    // Both counters advance before a held page is skipped, so later pages keep their true offset
    // and first entry number.
    const std::uint64_t page_at = std::exchange(at, at + ref.size());
    const std::uint32_t entry = std::exchange(first_entry, first_entry + ref.entries);
    if (const auto found = held.find(ref.summary); found != held.end()) {
      sources.push_back({.held = found->second});
      continue;
    }
    bytes.resize(ref.size());
    // The download holds just the wanted spans, so the page's offset in the full file is first
    // translated to its place there.
    if (auto read = ReadExact(pages, fetched.Find(page_at), std::as_writable_bytes(std::span(bytes)), kBadEntryPages);
        !read) {
      return read;
    }
    const releases::EntryPage page = releases::SplitEntryPage(bytes, ref);
    auto records = ParseCentralDirectory(page.records, ref.entries);
    auto chunk_pages = releases::ParsePageRefs(page.chunks, index.Entries);
    if (!records || !chunk_pages) return Fail(kBadEntryPages);
    std::uint64_t records_size = 0;
    releases::EntryPageSummary summary;
    for (std::size_t k = 0; k < records->size(); ++k) {
      const CentralEntry& record = (*records)[k];
      records_size += record.record_size;
      AddToSummary(summary, record, releases::ReadDigest(page.digests, k * releases::kEntryDigestSize));
      // The end must lie past the entry's start, or the unsigned subtraction in share() would
      // wrap, and not beyond the central directory.
      if (page.ends[k] <= record.local_offset || page.ends[k] > static_cast<std::uint64_t>(index.DirectoryOffset)) {
        return Fail(kBadEntryPages);
      }
    }
    // References use entry numbers of the whole index. A page of 25 entries starting at 40 may
    // name 40 to 64; any other number would attach chunks to another page's entry.
    const bool own_chunks = std::ranges::all_of(*chunk_pages, [&](const releases::PageRef& chunk_page) {
      return chunk_page.entry >= entry && chunk_page.entry < entry + ref.entries;
    });
    // The summary is computed afresh from the fetched records and digests, which ties the page to
    // the table. The record sizes must also add up to the page's record part.
    if (records_size != ref.records || !own_chunks || summary.Finish() != ref.summary) return Fail(kBadEntryPages);
    sources.push_back({.first_record = out.records.size(), .records = records->size()});
    for (std::size_t k = 0; k < records->size(); ++k) {
      // `digests` and `ends` grow in step with `out.records`, so one index reads all three below.
      // Held pages add to none of them.
      digests.push_back(
          releases::EncodeHex(page.digests.substr(k * releases::kEntryDigestSize, releases::kEntryDigestSize)));
      ends.push_back(page.ends[k]);
    }
    std::ranges::move(*records, std::back_inserter(out.records));
    std::ranges::move(*chunk_pages, std::back_inserter(out.pages));
  }

  EntryRules rules(manifest.Platform);
  rules.reserve(index.Entries);
  out.list.reserve(index.Entries);
  // One total and one rules object run across held and fetched pages, so the unpacked limit
  // applies to the whole release.
  std::int64_t total = 0;
  // Sources are in table order, which makes an entry's place in the list equal its number in the
  // index.
  for (const Source& source : sources) {
    for (const LocalEntry& local : source.held) {
      // Points into `installed`, which must therefore outlive `out`. Permissions are rebuilt from
      // the executable flag alone, as 0755 or 0644.
      Entry& entry =
          out.list.emplace_back(Entry{.local = &local,
                                      .name = local.name,
                                      .mode = {.type = local.directory ? EntryType::kDirectory : EntryType::kRegular,
                                               .permissions = local.executable ? 0755u : 0644u},
                                      .size = local.directory ? 0 : local.size,
                                      .digest = releases::DigestHex(local.digest)});
      if (auto admitted = Admit(rules, entry, local.name, entry.mode.type, nullptr, total, manifest.UnpackedSize);
          !admitted) {
        return admitted;
      }
    }
    for (std::size_t k = source.first_record; k < source.first_record + source.records; ++k) {
      const CentralEntry& record = out.records[k];
      // The end comes from the page, not from the neighbouring entry as in FlatEntries: the
      // neighbour may be in a held page, where no offset is known.
      Entry& entry = out.list.emplace_back(Entry{.record = &record,
                                                 .mode = ModeFromAttributes(record.host, record.external),
                                                 .size = record.size,
                                                 .digest = std::move(digests[k]),
                                                 .end = ends[k]});
      if (auto admitted = Admit(rules, entry, record.name, entry.mode.type, &record, total, manifest.UnpackedSize);
          !admitted) {
        return admitted;
      }
    }
  }
  return AttachChunkPages(out);
}

}  // namespace updater
