// Fetching only what changed. When the archive of a new release has a signed
// entry index beside it, its files are made from the installed release's
// files that are still the very same bytes (under their own name or
// another) and, for the rest, from ranges of the very archive the manifest
// names, each entry decoded and checked against its size, CRC-32 and
// SHA-256. A large entry the index lists in chunks is made chunk by chunk:
// the chunks any installed file holds are copied, the others fetched as
// ranges and decoded on their own, each checked against its digest and the
// whole file against the entry's. Anything that goes wrong on this way,
// other than a cancellation, leaves the work to the full download: nothing
// is ever checked less.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/scope_guard.h"
#include "internal/platform/file.h"
#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/releases/chunks.h"
#include "internal/releases/entry_index.h"
#include "internal/releases/sha256.h"
#include "internal/releases/url.h"
#include "internal/service/client.h"
#include "internal/service/part.h"
#include "internal/service/progress.h"
#include "internal/store/layout.h"
#include "internal/store/records.h"
#include "internal/updater/entry_list.h"
#include "internal/updater/extract.h"
#include "internal/updater/fetch_patch.h"
#include "internal/updater/fetch_changed.h"
#include "internal/updater/local_chunks.h"
#include "internal/updater/ranges.h"
#include "internal/updater/reuse.h"
#include "internal/updater/updater.h"
#include "internal/zip/zip_archive.h"
#include "internal/zip/zip_layout.h"

namespace updater {

namespace {

namespace fs = std::filesystem;

// The index request: its size is bounded by kMaxEntryIndexSize, its time by
// this, which lets a large index arrive on a slow link.
constexpr std::chrono::seconds kIndexTimeout{60};
constexpr std::size_t kChunk = std::size_t{256} << 10;

constexpr const char* kTooMuch = "most of the release changed";
constexpr const char* kBadLocalHeader = "local header does not match the entry index";
constexpr const char* kEntryMismatch = "entry does not match the entry index";
constexpr const char* kBadChunkList = "chunk list does not match the entry index";
constexpr const char* kChunkMismatch = "chunk does not match its digest";
constexpr const char* kInstalledChanged = "installed files changed while they were read";

// "downloading" reports over the archive, as the whole download does: an
// unchanged file counts its entry's part of the archive once it was copied
// and found the same; the ranges then count the rest of the archive in
// proportion to the bytes received, so their last byte makes it whole.
class Reporter {
 public:
  Reporter(const ProgressFunc& progress, std::int64_t size) : report_(progress, "downloading", size), size_(size) {}

  // A file was found unchanged: `bytes` more of the archive are in hand.
  void Had(std::uint64_t bytes) {
    had_ = std::min(size_, had_ + static_cast<std::int64_t>(bytes));
    report_(had_);
  }
  // While a file is compared: `copied` of its `size` bytes count as that
  // share of its `span` of the archive, so a large file moves the count as
  // it is read. Should it turn out to differ, the count waits until the
  // fetch passes it.
  void Copying(std::uint64_t span, std::uint64_t copied, std::uint64_t size) {
    if (size == 0) return;
    report_(std::min(size_, had_ + static_cast<std::int64_t>(static_cast<double>(span) * static_cast<double>(copied) /
                                                             static_cast<double>(size))));
  }
  // The ranges to fetch hold `bytes` in all.
  void Fetching(std::int64_t bytes) { fetching_ = bytes; }
  void Received(std::size_t bytes) {
    received_ += static_cast<std::int64_t>(bytes);
    report_(had_ + (size_ - had_) * received_ / fetching_);
  }

 private:
  ProgressThrottle report_;
  std::int64_t size_;
  std::int64_t had_ = 0;
  std::int64_t fetching_ = 0;
  std::int64_t received_ = 0;
};

// Reads the fetched parts back in order; `at` is the archive offset of the next byte.
class FetchedReader {
 public:
  explicit FetchedReader(platform::File& file) : file_(file) {}

  std::uint64_t at = 0;

  // Up to out.size() bytes; 0 only at the end of the file.
  std::expected<std::size_t, Error> Some(std::span<std::byte> out) {
    auto read = file_.Read(out);
    if (read) at += *read;
    return read;
  }

  std::expected<std::string, Error> Exact(std::uint64_t length) {
    std::string bytes(length, '\0');
    auto out = std::as_writable_bytes(std::span(bytes));
    while (!out.empty()) {
      auto read = Some(out);
      if (!read) return Fail(read.error());
      if (*read == 0) return Fail(kEntryMismatch);
      out = out.subspan(*read);
    }
    return bytes;
  }

  Status SkipTo(std::uint64_t offset, std::span<std::byte> buffer) {
    while (at < offset) {
      auto read = Some(buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(offset - at, buffer.size()))));
      if (!read) return Fail(read.error());
      if (*read == 0) return Fail(kEntryMismatch);
    }
    return {};
  }

 private:
  platform::File& file_;
};

// Unpacks one fetched entry at reader.at == its local header: the header
// must name the entry as the index does, and its data must stay before the
// next entry and decode to exactly the size, CRC-32 and SHA-256 indexed.
Status UnpackFetched(FetchedReader& reader, const Entry& entry, const fs::path& payload,
                     ReleaseDirectories& directories, EntryDecoder& decoder, platform::BatchSync& sync,
                     std::span<std::byte> buffer) {
  const CentralEntry& record = *entry.record;
  auto header = reader.Exact(kLocalHeaderSize);
  if (!header) return Fail(header.error());
  const auto local = ParseLocalHeader(*header);
  if (!local || local->method != record.method || local->name_size != record.name.size()) {
    return Fail(kBadLocalHeader);
  }
  auto name = reader.Exact(local->name_size);
  if (!name) return Fail(name.error());
  if (*name != record.name) return Fail(kBadLocalHeader);
  const std::uint64_t data_start = record.local_offset + kLocalHeaderSize + local->name_size + local->extra_size;
  if (data_start + record.compressed_size > entry.end) return Fail(kBadLocalHeader);
  if (auto skipped = reader.SkipTo(data_start, buffer); !skipped) return skipped;

  std::uint64_t remaining = record.compressed_size;
  const ZipEntry zip_entry{.index = 0,
                           .name = record.name,
                           .size = record.size,
                           .compressed_size = record.compressed_size,
                           .crc = record.crc,
                           .method = record.method,
                           .encrypted = false,
                           .host = record.host,
                           .external = record.external};
  auto data = EntryData::FromSource(
      [&](std::span<std::byte> out) -> std::expected<std::size_t, Error> {
        if (remaining == 0) return 0;
        auto read = reader.Some(out.first(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, out.size()))));
        if (!read) return read;
        if (*read == 0) return Fail(kEntryMismatch);
        remaining -= *read;
        return read;
      },
      zip_entry, decoder);
  if (!data) return Fail(data.error());
  if (auto made = directories.Make(Parent(entry.name)); !made) return made;
  auto file = platform::File::CreateExclusive(Target(payload, entry.name), ReleaseFileMode(entry.mode));
  if (!file) return Fail(file.error());
  releases::Sha256 hash;
  for (;;) {
    auto read = data->Read(buffer);  // fails past the size, short of it, and on a CRC-32 mismatch
    if (!read) return Fail(read.error());
    if (*read == 0) break;
    if (auto written = file->Write(buffer.first(*read)); !written) return written;
    hash.Update(buffer.first(*read));
  }
  if (hash.HexDigest() != entry.digest) return Fail(kEntryMismatch);
  if (auto synced = sync.Written(std::move(*file)); !synced) return synced;
  return reader.SkipTo(data_start + record.compressed_size, buffer);
}

// One chunk of a file made from chunks: copied from an installed file, or
// decoded from the archive's bytes `stored`.
struct ChunkSource {
  releases::Sha256Digest digest{};
  std::uint32_t size = 0;
  const LocalChunks::Place* local = nullptr;
  Span stored{};
};

struct ChunkedFile {
  const Entry* entry = nullptr;
  std::vector<ChunkSource> chunks{};
};

// Turns each chunked entry into its chunks, in order: the pages an installed
// file holds give theirs, the others are fetched from the chunk list at
// `url` into `path`, checked against their summaries, and must place every
// chunk inside the entry's data and add up to its size.
std::expected<std::vector<ChunkedFile>, Error> PlanChunks(const HttpClient& client, const Context& ctx,
                                                          const std::string& url,
                                                          const std::vector<const Entry*>& chunked,
                                                          const LocalChunks& local, const fs::path& path,
                                                          std::uint64_t& fetched_bytes) {
  std::vector<Span> wanted;
  for (const Entry* entry : chunked) {
    for (const releases::PageRef& ref : entry->pages) {
      if (local.FindPage(ref.summary) == nullptr) wanted.push_back({ref.offset, ref.offset + ref.length});
    }
  }
  const FetchedSpans fetched(Join(std::move(wanted)));
  platform::File pages;
  if (!fetched.spans().empty()) {
    if (auto got = FetchSpans(client, ctx, url, std::nullopt, fetched.spans(), path); !got) return Fail(got.error());
    auto opened = platform::File::OpenRead(path);
    if (!opened) return Fail(opened.error());
    pages = std::move(*opened);
    for (const Span& span : fetched.spans()) fetched_bytes += span.end - span.first;
  }

  std::vector<ChunkedFile> files;
  std::string bytes;
  for (const Entry* entry : chunked) {
    ChunkedFile file{.entry = entry};
    const CentralEntry& record = *entry->record;
    const std::uint64_t data_first = record.local_offset + kLocalHeaderSize + record.name.size();
    std::uint64_t size = 0;
    for (const releases::PageRef& ref : entry->pages) {
      if (const auto* places = local.FindPage(ref.summary)) {
        for (const LocalChunks::Place& place : *places) {
          file.chunks.push_back({.size = place.size, .local = &place});
          size += place.size;
        }
        continue;
      }
      bytes.resize(ref.length);
      if (auto read =
              ReadExact(pages, fetched.Find(ref.offset), std::as_writable_bytes(std::span(bytes)), kBadChunkList);
          !read) {
        return Fail(read.error());
      }
      auto page = releases::ParsePage(bytes);
      if (!page || releases::PageSummary(page->chunks) != ref.summary) return Fail(kBadChunkList);
      std::uint64_t at = page->archive_offset;
      for (const releases::ChunkRecord& chunk : page->chunks) {
        if (at < data_first || at + chunk.stored > entry->end) return Fail(kBadChunkList);
        file.chunks.push_back({.digest = chunk.digest,
                               .size = chunk.size,
                               .local = local.Find(chunk.digest),
                               .stored = {at, at + chunk.stored}});
        at += chunk.stored;
        size += chunk.size;
      }
    }
    if (size != record.size) return Fail(kBadChunkList);
    files.push_back(std::move(file));
  }
  return files;
}

// Writes the file of a chunked entry into the payload, chunk by chunk: what
// an installed file holds is copied, the rest decoded from `fetched`. Each
// fetched chunk must have its digest, the whole file the entry's.
Status Assemble(const ChunkedFile& chunked, const fs::path& payload, ReleaseDirectories& directories,
                platform::BatchSync& sync, const LocalChunks& local, platform::File& fetched, const FetchedSpans& spans,
                Inflater& inflater) {
  const Entry& entry = *chunked.entry;
  if (auto made = directories.Make(Parent(entry.name)); !made) return made;
  auto file = platform::File::CreateExclusive(Target(payload, entry.name), ReleaseFileMode(entry.mode));
  if (!file) return Fail(file.error());
  std::vector<std::byte> in(releases::kMaxStoredChunk), out(releases::kMaxChunk);
  releases::Sha256 whole, piece;
  platform::File source;
  std::uint32_t source_file = 0;
  for (const ChunkSource& chunk : chunked.chunks) {
    const auto bytes = std::span(out).first(chunk.size);
    if (chunk.local != nullptr) {
      if (!source.is_open() || source_file != chunk.local->file) {
        auto opened = platform::File::OpenRegular(local.path(chunk.local->file));
        if (!opened) return Fail(opened.error());
        source = std::move(*opened);
        source_file = chunk.local->file;
      }
      if (auto read = ReadExact(source, chunk.local->offset, bytes, kEntryMismatch); !read) return read;
    } else {
      const auto stored = std::span(in).first(chunk.stored.end - chunk.stored.first);
      if (auto read = ReadExact(fetched, spans.Find(chunk.stored.first), stored, kChunkMismatch); !read) return read;
      if (!DecodeChunk(inflater, entry.record->method, stored, bytes)) return Fail(kChunkMismatch);
      piece.Update(bytes);
      if (piece.RawDigest() != chunk.digest) return Fail(kChunkMismatch);
    }
    if (auto written = file->Write(bytes); !written) return written;
    whole.Update(bytes);
  }
  if (whole.HexDigest() != entry.digest) return Fail(kEntryMismatch);
  return sync.Written(std::move(*file));
}

// Makes `payload` the new release; sets `stopped` when the transfer of the ranges broke off: what arrived is
// kept for the next run, which the full download would throw away.
Status BuildFromInstalled(const Updater& updater, const Context& ctx, const fs::path& installed,
                          const fs::path& staging, const fs::path& payload, const releases::Manifest& manifest,
                          const ProgressFunc& progress, bool& stopped) {
  const auto url = releases::ParseUrl(manifest.URL);
  if (!url || !updater.Service().allowed(*url)) return Fail(kIndexMismatch);
  auto [index_ctx, cancel] = Context::WithTimeout(ctx, kIndexTimeout);
  auto answer = updater.Service().fetch(index_ctx, manifest.URL + std::string(releases::kEntryIndexSuffix),
                                        static_cast<std::int64_t>(releases::kMaxEntryIndexSize));
  cancel();
  // Said of the index, for the log: the messages are the manifest's.
  if (!answer) return Fail("entry index: " + answer.error().message());
  auto index = releases::VerifyEntryIndex(*answer, updater.Keys);
  if (!index) return Fail("entry index: " + index.error().message());
  if (index->ArchiveSHA256 != manifest.SHA256 || index->ArchiveSize != manifest.Size ||
      index->Entries > kMaxArchiveEntries) {
    return Fail(kIndexMismatch);
  }

  // Every installed file is read once, for what it holds: the same files,
  // files moved or renamed, and the chunks of large files.
  // One client for all requests: each goes over the connection the one before left open.
  const HttpClient client = updater.Service().client();
  std::vector<std::byte> buffer(kChunk);
  std::optional<LocalChunks> local;
  std::vector<LocalEntry> held;
  const auto survey = [&](bool chunks) -> Status {
    local.emplace(chunks);
    auto read = Survey(installed, *local, buffer, ctx);
    if (!read) return Fail(read.error());
    held = std::move(*read);
    return {};
  };
  // The patch from the release before first: when the installed release is
  // that one, it is the least to fetch. Its chunks are found on the same
  // read, for the ranges should the patch not do.
  if (index->patched()) {
    if (auto read = survey(true); !read) return read;
    const Status patched =
        BuildFromPatch(updater, ctx, client, held, staging, payload, manifest, *index, progress, stopped);
    if (patched || stopped || ctx.Err()) return patched;
    updater.Note("fetch-changed: patch: " + patched.error().message());
    if (auto removed = platform::RemoveAll(payload); !removed) return removed;
  }

  const std::string pages_url = manifest.URL + std::string(releases::kEntryPagesSuffix);
  const fs::path table_path = staging / "page-table.part";
  const fs::path entry_pages_path = staging / "entries.part";
  ScopeGuard remove_entry_pages([&] {
    (void)platform::Remove(table_path);
    (void)platform::Remove(entry_pages_path);
  });
  std::vector<releases::EntryPageRef> table;
  if (index->paged()) {
    auto fetched = FetchPageTable(client, ctx, pages_url, *index, table_path);
    if (!fetched) return Fail(fetched.error());
    table = std::move(*fetched);
  }
  std::uint64_t page_bytes = index->page_table_size();  // of the entry pages and the chunk list fetched
  const bool chunk_list = index->paged()
                              ? std::ranges::any_of(table, [](const auto& ref) { return ref.chunk_pages > 0; })
                              : !index->Chunks.data.empty();
  if (!local) {
    if (auto read = survey(chunk_list); !read) return read;
  }

  Entries entries;
  if (index->paged()) {
    if (auto listed =
            PagedEntries(client, ctx, pages_url, *index, table, manifest, held, entry_pages_path, entries, page_bytes);
        !listed) {
      return listed;
    }
  } else if (auto listed = FlatEntries(*index, manifest, entries); !listed) {
    return listed;
  }
  if (!ListsEssentials(entries.list, manifest)) return Fail(kEssentialsMissing);

  if (auto made = platform::MakeDirectory(payload, kPrivateDirectoryMode); !made) return made;
  // A batch of its own: on a failure it is abandoned, its files closed,
  // before the payload goes; on success it is finished here.
  platform::BatchSync sync(staging);
  ReleaseDirectories directories(payload);
  Reporter reporter(progress, manifest.Size);
  std::vector<const Entry*> whole, chunked;
  std::int64_t verified = 0;  // bytes of the unchanged files, checked as they were copied
  for (const Entry& entry : entries.list) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (entry.directory) {
      if (auto made = directories.Make(entry.name); !made) return made;
      continue;
    }
    // The file of the same name when it is the same, or any installed file that holds the same bytes.
    const fs::path* source = entry.local != nullptr ? &entry.local->path : local->FindWhole(entry.digest);
    if (source != nullptr) {
      const auto copying = [&](std::uint64_t copied) { reporter.Copying(entry.share(), copied, entry.size); };
      auto reused = Reuse(*source, payload, entry, directories, sync, buffer, copying);
      if (!reused) return Fail(reused.error());
      if (*reused) {
        reporter.Had(entry.share());
        verified += static_cast<std::int64_t>(entry.size);
        continue;
      }
      // Changed since it was read: only an entry with a record can be fetched instead.
      if (entry.record == nullptr) return Fail(kInstalledChanged);
    }
    (entry.pages.empty() ? whole : chunked).push_back(&entry);
  }

  const fs::path pages_path = staging / "pages.part";
  ScopeGuard remove_pages([&] { (void)platform::Remove(pages_path); });
  auto chunk_plan = PlanChunks(client, ctx, manifest.URL + std::string(releases::kChunkListSuffix), chunked, *local,
                               pages_path, page_bytes);
  if (!chunk_plan) return Fail(chunk_plan.error());

  std::vector<Span> whole_parts, chunk_parts;
  for (const Entry* entry : whole) whole_parts.push_back({entry->record->local_offset, entry->end});
  for (const ChunkedFile& file : *chunk_plan) {
    for (const ChunkSource& chunk : file.chunks) {
      if (chunk.local == nullptr) chunk_parts.push_back(chunk.stored);
    }
  }
  // The rule counts the bytes the changed entries and chunks take, and the
  // pages fetched; the joined gaps are at most kJoinGap for each request saved.
  std::uint64_t missing = page_bytes;
  for (const Span& part : whole_parts) missing += part.end - part.first;
  std::ranges::sort(chunk_parts, {}, &Span::first);
  for (std::size_t k = 0; k < chunk_parts.size(); ++k) {
    // A chunk the new file holds twice is fetched once.
    if (k == 0 || chunk_parts[k].first != chunk_parts[k - 1].first)
      missing += chunk_parts[k].end - chunk_parts[k].first;
  }
  if (missing > static_cast<std::uint64_t>(manifest.Size / 2)) return Fail(kTooMuch);

  // The whole entries, then the chunks, back to back in one part that the
  // next run goes on from should this one stop; it is named by the archive
  // and the ranges, which the same install and index always plan alike.
  const std::vector<Span> spans = Join(whole_parts);
  std::uint64_t whole_bytes = 0;
  for (const Span& span : spans) whole_bytes += span.end - span.first;
  const FetchedSpans chunk_spans(Join(chunk_parts), whole_bytes);
  std::vector<Span> all = spans;
  all.insert(all.end(), chunk_spans.spans().begin(), chunk_spans.spans().end());
  std::string plan = manifest.SHA256;
  std::int64_t total = 0;
  for (const Span& span : all) {
    plan += " " + std::to_string(span.first) + "-" + std::to_string(span.end);
    total += static_cast<std::int64_t>(span.end - span.first);
  }
  ArchivePart part = ArchivePart::FindRanges(updater.Root, manifest, releases::Sha256Hex(plan), total);
  reporter.Fetching(total);
  if (total > 0) {
    if (part.length() > 0)
      updater.Note("fetch-changed: ranges resume from " + std::to_string(part.length()) + " kept bytes");
    const auto received = [&](std::size_t bytes) { reporter.Received(bytes); };
    if (auto fetched = FetchIntoPart(client, ctx, manifest.URL, manifest.Size, all, total, part, received, stopped);
        !fetched) {
      return fetched;
    }
  }
  // Whatever comes next, these bytes are not needed again.
  ScopeGuard drop_part([&] { part.Drop(); });
  if (progress) progress("downloading", manifest.Size, manifest.Size);

  // The fetched files are checked now.
  if (progress) progress("verifying", verified, manifest.UnpackedSize);
  ProgressThrottle report_verified(progress, "verifying", manifest.UnpackedSize);

  platform::File file;
  if (total > 0) {
    auto opened = platform::File::OpenRegular(part.path());
    if (!opened) return Fail(opened.error());
    file = std::move(*opened);
  }
  FetchedReader reader(file);
  EntryDecoder decoder(NewInflater());
  std::ranges::sort(whole, {}, [](const Entry* entry) { return entry->record->local_offset; });
  auto next = whole.begin();
  for (const Span& span : spans) {
    reader.at = span.first;
    for (; next != whole.end() && (*next)->record->local_offset < span.end; ++next) {
      if (auto skipped = reader.SkipTo((*next)->record->local_offset, buffer); !skipped) return skipped;
      if (auto unpacked = UnpackFetched(reader, **next, payload, directories, decoder, sync, buffer); !unpacked) {
        return unpacked;
      }
      verified += static_cast<std::int64_t>((*next)->record->size);
      report_verified(verified);
    }
    if (auto skipped = reader.SkipTo(span.end, buffer); !skipped) return skipped;
  }
  const auto inflater = NewInflater();
  for (const ChunkedFile& chunked_file : *chunk_plan) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (auto made = Assemble(chunked_file, payload, directories, sync, *local, file, chunk_spans, *inflater); !made) {
      return made;
    }
    verified += static_cast<std::int64_t>(chunked_file.entry->record->size);
    report_verified(verified);
  }
  if (progress) progress("verifying", manifest.UnpackedSize, manifest.UnpackedSize);
  return sync.Finish();
}

}  // namespace

std::expected<bool, Error> FetchChanged(const Updater& updater, const Context& ctx, const fs::path& staging,
                                        const fs::path& payload, const releases::Manifest& manifest,
                                        const ProgressFunc& progress) {
  const auto active = updater.Active();
  if (!active) {
    updater.Note("fetch-changed: nothing installed to build on");
    return false;
  }
  bool stopped = false;
  const Status made = BuildFromInstalled(updater, ctx, platform::PathFromText(active->Directory), staging, payload,
                                         manifest, progress, stopped);
  if (made) return true;
  if (auto ended = ctx.Err()) return Fail(*ended);
  if (stopped) {
    updater.Note("fetch-changed: " + made.error().message() + "; what arrived is kept");
    return Fail(made.error());
  }
  updater.Note("fetch-changed: " + made.error().message());
  if (auto removed = platform::RemoveAll(payload); !removed) updater.Dropped("removing the payload", removed.error());
  ArchivePart::DropRanges(updater.Root, manifest);
  return false;
}

}  // namespace updater
