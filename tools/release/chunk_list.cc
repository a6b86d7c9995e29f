/*
 * Cuts the large entries of a zip archive into chunks, emits pages that describe them, and checks
 * a finished chunk list against its archive. ChunkListMaker::Add locates an entry's data with
 * DataStart, walks it with WalkStored or WalkDeflated, and hands pages to the sink only after the
 * whole entry has passed. CheckChunkList goes the other way, from the entry index's page
 * references to the pages and on to the decoded bytes. Both hold to one rule: an entry's chunks
 * lie end to end from its first data byte to its last.
 */
#include "tools/release/chunk_list.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "internal/flags/quote.h"
#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/zip/zip_archive.h"

namespace updater::tool {
namespace {

// Bit 0 of an entry's flags marks it as encrypted; Add leaves such entries unchunked.
constexpr std::uint16_t kEncrypted = 0x0001;
// Stored entries are read 1 MiB at a time, so a large one is never held in memory whole: 2.5 MiB
// take three reads.
constexpr std::uint64_t kReadPiece = std::uint64_t{1} << 20;

// The result only views `text`, which must outlive it.
std::span<const std::byte> AsBytes(const std::string& text) { return std::as_bytes(std::span(text)); }

// Where one chunk of a deflated entry ends: its stored bytes from where it
// starts, its size, and whether it is the entry's last.
struct Cut {
  std::size_t stored = 0;
  std::size_t size = 0;
  bool last = false;
};

// Owner of one raw inflate stream of zlib, asked to stop at the end of every
// deflate block: a chunk can only end between blocks.
class BlockInflater {
 public:
  // Negative window bits select raw deflate data without a zlib header, which is what zip entries
  // hold.
  BlockInflater() { ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK; }
  ~BlockInflater() {
    if (ready_) inflateEnd(&stream_);
  }
  // zlib's state belongs to one stream; a copy would end it twice.
  BlockInflater(const BlockInflater&) = delete;
  BlockInflater& operator=(const BlockInflater&) = delete;

  bool ready() const { return ready_; }

  // The chunk at the front of `in` (all the rest of the entry when `rest`):
  // decodes it into `out` (kMaxChunk bytes), feeding `chunker`, and takes
  // the last block boundary on a byte boundary after the chunker's cut and
  // before any byte of the next chunk, which for pack's archives is the end
  // of the flush marker. Nothing when the cut is inside a block or no such
  // boundary follows it within `in`.
  std::optional<Cut> Next(std::span<const std::byte> in, bool rest, releases::Chunker& chunker,
                          std::span<std::byte> out) {
    // The reset forgets earlier output, so data that refer back to before this chunk fail to
    // decode. It also zeroes total_in and total_out, which therefore count from the start of the
    // chunk.
    if (inflateReset(&stream_) != Z_OK) return std::nullopt;
    // zlib never writes through next_in; its type only predates const.
    stream_.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    std::optional<std::size_t> size;  // once the chunker has cut
    std::optional<std::size_t> end;
    for (;;) {
      const std::size_t before = stream_.total_out;
      // Z_BLOCK returns at each block end, and also when input or output runs out. Z_BUF_ERROR
      // only says that no progress was possible, so it ends the loop below instead of failing at
      // once.
      const int result = inflate(&stream_, Z_BLOCK);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return std::nullopt;
      const std::size_t made = stream_.total_out - before;
      if (!size && made > 0) {
        const releases::Chunker::Cut cut = chunker.Feed(out.subspan(before, made));
        if (cut.ends) {
          // A cut before the end of the bytes just made lies inside a block, where no range of
          // stored bytes can end. If the chunker cuts after 300 of 500 new bytes, the entry is
          // refused.
          if (cut.length != made) return std::nullopt;
          size = stream_.total_out;
          // With no room for output, inflate can still take in empty blocks such as a flush
          // marker, but cannot produce a byte of the next chunk.
          stream_.avail_out = 0;  // nothing of the next chunk
        }
      }
      // The stream's end closes the last chunk even where the chunker has not cut. It counts only
      // if the window reaches the entry's end and no input is left over. An empty final block
      // after a cut joins this chunk instead of forming an empty one.
      if (result == Z_STREAM_END) {
        if (!rest || stream_.avail_in != 0) return std::nullopt;
        return Cut{.stored = in.size(), .size = stream_.total_out, .last = true};
      }
      // data_type: 128 between blocks, its low bits those left of the last byte taken.
      const bool between_blocks = (stream_.data_type & 128) != 0;
      // A data_type of 128 is a boundary with no bits left over, so `end` moves up to it; 131
      // leaves three bits of a byte unused and is passed over. Later boundaries replace earlier
      // ones.
      if (size && between_blocks && (stream_.data_type & 63) == 0) end = stream_.total_in;
      // Once the chunk is cut, stopping inside a block means that the next chunk's data have
      // begun, so no later boundary can belong to this one.
      if (result == Z_BUF_ERROR || (size && !between_blocks)) break;
    }
    if (!size || !end) return std::nullopt;
    return Cut{.stored = *end, .size = *size, .last = false};
  }

 private:
  // The zeroed allocator fields make zlib use its default memory functions.
  z_stream stream_{};
  bool ready_ = false;
};

// One entry's chunks and the digest of all its bytes.
struct Walked {
  releases::Sha256Digest digest{};
  std::vector<releases::ChunkRecord> chunks;
};

// A stored entry is cut anywhere: its chunks are the chunker's.
std::optional<Walked> WalkStored(RawFile& archive, const CentralEntry& record, std::uint64_t start) {
  // Stored data are the content itself, so differing sizes mean a record that cannot be trusted.
  if (record.compressed_size != record.size) return std::nullopt;
  releases::Chunker chunker;
  releases::Sha256 whole, part;
  Walked walked;
  std::uint32_t crc = 0;
  std::uint32_t in_chunk = 0;
  for (std::uint64_t offset = 0; offset < record.size;) {
    const auto bytes = archive.Read(start + offset, std::min(kReadPiece, record.size - offset));
    if (!bytes) return std::nullopt;
    offset += bytes->size();
    std::span<const std::byte> rest = AsBytes(*bytes);
    whole.Update(rest);
    crc = Crc32(crc, rest);
    // One piece may hold several cuts or none; the chunker, `part` and `in_chunk` carry an
    // unfinished chunk over to the next read.
    while (!rest.empty()) {
      const releases::Chunker::Cut cut = chunker.Feed(rest);
      part.Update(rest.first(cut.length));
      in_chunk += static_cast<std::uint32_t>(cut.length);
      rest = rest.subspan(cut.length);
      // The entry's end closes the last chunk without a cut. If a cut falls exactly there, the
      // loop is over and no empty chunk follows. `part` goes on to the next chunk without a reset
      // here, which counts on RawDigest starting it afresh.
      if (cut.ends || (offset == record.size && rest.empty())) {
        walked.chunks.push_back({.digest = part.RawDigest(), .size = in_chunk, .stored = in_chunk});
        in_chunk = 0;
      }
    }
  }
  // The checksum covers all bytes read, so a wrong start or damaged data give no chunks at all.
  if (crc != record.crc) return std::nullopt;
  walked.digest = whole.RawDigest();
  return walked;
}

// A deflated entry's chunks must each be a range of its data that a fresh
// decoder turns into exactly the chunk, as a client decodes it.
std::optional<Walked> WalkDeflated(RawFile& archive, const CentralEntry& record, std::uint64_t start,
                                   Inflater& inflater) {
  BlockInflater blocks;
  if (!blocks.ready()) return std::nullopt;
  releases::Chunker chunker;
  releases::Sha256 whole, part;
  Walked walked;
  std::uint32_t crc = 0;
  // `out` takes what the block decoder makes, `check` what the separate decoder makes of the same
  // chunk.
  std::vector<std::byte> out(releases::kMaxChunk), check(releases::kMaxChunk);
  std::uint64_t at = 0, produced = 0;
  for (;;) {
    // Data that run out before a chunk marked as last mean that the deflate stream never ended.
    if (at >= record.compressed_size) return std::nullopt;
    const std::uint64_t left = record.compressed_size - at;
    // The window is as large as a stored chunk may be, so a chunk that would need more is refused.
    const std::uint64_t window = std::min<std::uint64_t>(releases::kMaxStoredChunk, left);
    const auto bytes = archive.Read(start + at, window);
    if (!bytes) return std::nullopt;
    const std::span<const std::byte> in = AsBytes(*bytes);
    const std::optional<Cut> cut = blocks.Next(in, window == left, chunker, out);
    if (!cut || cut->size == 0) return std::nullopt;
    const auto chunk = std::span(out).first(cut->size);
    const auto decoded = std::span(check).first(cut->size);
    // The range is decoded again by itself, and both results must agree before the chunk is
    // recorded.
    if (!DecodeChunk(inflater, kMethodDeflated, in.first(cut->stored), decoded) ||
        !std::ranges::equal(chunk, decoded)) {
      return std::nullopt;
    }
    whole.Update(chunk);
    crc = Crc32(crc, chunk);
    part.Update(chunk);
    walked.chunks.push_back({.digest = part.RawDigest(),
                             .size = static_cast<std::uint32_t>(cut->size),
                             .stored = static_cast<std::uint32_t>(cut->stored)});
    // Only the chunk's own bytes are passed; the rest of the window is read again. After a chunk
    // of 5,000 stored bytes the next read starts 5,000 further on.
    at += cut->stored;
    produced += cut->size;
    if (cut->last) break;
  }
  if (produced != record.size || crc != record.crc) return std::nullopt;
  walked.digest = whole.RawDigest();
  return walked;
}

// What players see of a damaged chunk list, and what to do.
constexpr std::string_view kRefused =
    ": players' updaters refuse the chunk list and download the whole archive for the update; publish again and "
    "upload the chunk list publish writes, unchanged, beside its archive";

// "page 2 of \"data/big.pck\"": where a failure is.
std::string PageName(std::size_t page, const CentralEntry& record) {
  return "page " + std::to_string(page + 1) + " of " + Quote(record.name);
}

}  // namespace

// The local header's own name and extra sizes are used, since the extra field may differ from the
// central directory's. A header at 100 with a 9-byte name and 28 extra bytes puts the data at 100
// + 30 + 9 + 28 = 167.
std::optional<std::uint64_t> DataStart(RawFile& archive, const CentralEntry& record) {
  const auto header = archive.Read(record.local_offset, kLocalHeaderSize);
  if (!header) return std::nullopt;
  const std::optional<LocalHeader> local = ParseLocalHeader(*header);
  if (!local) return std::nullopt;
  return record.local_offset + kLocalHeaderSize + local->name_size + local->extra_size;
}

// An empty result means that the entry gets no chunks, which is no failure; an Error comes only
// from the sink. For a chunked entry the result is the digest of its whole content.
std::expected<std::optional<releases::Sha256Digest>, Error> ChunkListMaker::Add(RawFile& archive,
                                                                                const CentralEntry& record,
                                                                                std::uint32_t position) {
  // An entry of exactly kChunkedAbove bytes is still left whole.
  if (record.size <= releases::kChunkedAbove || (record.flags & kEncrypted) != 0) return std::nullopt;
  const std::optional<std::uint64_t> start = DataStart(archive, record);
  if (!start) return std::nullopt;
  std::optional<Walked> walked;
  // Any other compression method leaves `walked` empty, and so the entry unchunked.
  if (record.method == kMethodStored) walked = WalkStored(archive, record, *start);
  if (record.method == kMethodDeflated) walked = WalkDeflated(archive, record, *start, *inflater_);
  if (!walked) return std::nullopt;

  releases::ChunkPage page{.archive_offset = *start};
  std::uint64_t at = *start;
  for (std::size_t i = 0; i < walked->chunks.size(); ++i) {
    const releases::ChunkRecord& chunk = walked->chunks[i];
    page.chunks.push_back(chunk);
    at += chunk.stored;
    // A page is closed where EndsPage says so or at the entry's last chunk. With five chunks and
    // an end after the third, the pages hold three and two.
    if (!releases::EndsPage(chunk.digest, page.chunks.size()) && i + 1 < walked->chunks.size()) continue;
    const std::string bytes = releases::EncodePage(page);
    if (auto written = sink_(bytes); !written) return Fail(written.error());
    // The reference is added only after the sink took the page. Offsets count the bytes of all
    // pages so far: after a first page of 1,000 bytes at 0, the second is at 1000.
    refs_.push_back({.entry = position,
                     .length = static_cast<std::uint32_t>(bytes.size()),
                     .offset = written_,
                     .summary = releases::PageSummary(page.chunks)});
    written_ += bytes.size();
    // The next page starts where the last chunk's stored bytes ended, which CheckChunkList insists
    // on.
    page = {.archive_offset = at};
  }
  return walked->digest;
}

// Stops at the first problem and names the page or chunk where it can. An empty status means that
// each entry with pages is covered completely and each of its chunks decodes to its digest.
Status CheckChunkList(const std::filesystem::path& path, const std::filesystem::path& archive,
                      const releases::EntryIndex& index) {
  const std::string where = platform::PathText(path) + ": ";
  auto refs = releases::ParsePageRefs(index.Chunks.data, index.Entries);
  if (!refs) return Fail(where + refs.error().message());
  // An index without page references needs no chunk list, so the file is not even looked for.
  if (refs->empty()) return {};
  const auto entries = ParseCentralDirectory(index.Directory.data, index.Entries);
  if (!entries) return Fail(where + "the entry index's directory does not parse");
  std::optional<RawFile> list = RawFile::Open(path);
  // A missing file and an unreadable one get different messages, as only the first is cured by
  // uploading it.
  if (!list) {
    if (!platform::Exists(path)) {
      return Fail(where + "missing, yet the entry index names " + std::to_string(refs->size()) +
                  " pages in it: players' updaters download the whole archive for every update instead of the "
                  "changed chunks of large files; upload the chunk list publish wrote beside the archive");
    }
    return Fail(where + "cannot be read");
  }
  std::optional<RawFile> zip = RawFile::Open(archive);
  if (!zip) return Fail(platform::PathText(archive) + ": cannot be read");

  std::unique_ptr<Inflater> inflater = NewInflater();
  std::vector<std::byte> out(releases::kMaxChunk);
  // The inner loop moves `first` past the run of references for one entry, at least one each time,
  // so this loop has no step of its own. An entry's references must stand together: a second run
  // would start over at its first data byte.
  for (std::size_t first = 0; first < refs->size();) {
    const std::uint32_t entry = (*refs)[first].entry;
    const CentralEntry& record = (*entries)[entry];
    const std::optional<std::uint64_t> start = DataStart(*zip, record);
    if (!start) return Fail(where + Quote(record.name) + " has no local header in the archive");
    const std::uint64_t end = *start + record.compressed_size;
    std::uint64_t at = *start, size = 0;
    std::size_t page_number = 0;
    for (; first < refs->size() && (*refs)[first].entry == entry; ++first, ++page_number) {
      const releases::PageRef& ref = (*refs)[first];
      const std::string page_name = PageName(page_number, record);
      const auto bytes = list->Read(ref.offset, ref.length);
      if (!bytes) {
        return Fail(where + page_name + " (bytes " + std::to_string(ref.offset) + " to " +
                    std::to_string(ref.offset + ref.length) + ") lies past the end of the file (" +
                    std::to_string(list->size()) + " bytes)" + std::string(kRefused));
      }
      auto page = releases::ParsePage(*bytes);
      if (!page) return Fail(where + page_name + " is not a chunk page" + std::string(kRefused));
      // The summary ties the page to the index, so a well-formed page from another list is refused
      // here.
      if (releases::PageSummary(page->chunks) != ref.summary) {
        return Fail(where + page_name + " holds other chunks than the entry index names" + std::string(kRefused));
      }
      if (page->archive_offset < *start || page->archive_offset >= end) {
        return Fail(where + page_name + " starts at archive byte " + std::to_string(page->archive_offset) +
                    ", outside the entry's data (bytes " + std::to_string(*start) + " to " + std::to_string(end) + ")" +
                    std::string(kRefused));
      }
      // A page inside the entry's data may still leave a gap or overlap the page before; both are
      // refused.
      if (page->archive_offset != at) {
        return Fail(where + page_name + " starts at archive byte " + std::to_string(page->archive_offset) +
                    ", where the entry's chunks go on at " + std::to_string(at) + std::string(kRefused));
      }
      for (std::size_t i = 0; i < page->chunks.size(); ++i) {
        const releases::ChunkRecord& chunk = page->chunks[i];
        const std::string chunk_name = "chunk " + std::to_string(i + 1) + " of " + page_name;
        // Checked before reading, so that bytes after this entry are not taken for its data: with
        // the end at 5000, a chunk of 200 at 4900 would reach 5100.
        if (at + chunk.stored > end) {
          return Fail(where + chunk_name + " runs past the entry's data (to archive byte " +
                      std::to_string(at + chunk.stored) + ", the data end at " + std::to_string(end) + ")" +
                      std::string(kRefused));
        }
        const auto stored = zip->Read(at, chunk.stored);
        // This failure lies with the archive, so the message names that file and not the chunk
        // list.
        if (!stored) return Fail(platform::PathText(archive) + ": cannot be read");
        const auto decoded = std::span(out).first(chunk.size);
        if (!DecodeChunk(*inflater, record.method, AsBytes(*stored), decoded)) {
          return Fail(where + chunk_name + " (archive bytes " + std::to_string(at) + " to " +
                      std::to_string(at + chunk.stored) + ") does not decode on its own to its " +
                      std::to_string(chunk.size) + " bytes" + std::string(kRefused));
        }
        releases::Sha256 hash;
        hash.Update(decoded);
        if (hash.RawDigest() != chunk.digest) {
          return Fail(where + chunk_name + " decodes to other bytes than its digest" + std::string(kRefused));
        }
        at += chunk.stored;
        size += chunk.size;
      }
    }
    // Good pages may still stop early, for instance when the last reference is absent, so both the
    // stored end and the decoded size must match.
    if (at != end || size != record.size) {
      return Fail(where + "the pages of " + Quote(record.name) + " cover " + std::to_string(size) + " of its " +
                  std::to_string(record.size) + " bytes, to archive byte " + std::to_string(at) + " of " +
                  std::to_string(end) + std::string(kRefused));
    }
  }
  return {};
}

}  // namespace updater::tool
