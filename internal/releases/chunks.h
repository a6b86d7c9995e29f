#ifndef UPDATER_INTERNAL_RELEASES_CHUNKS_H_
#define UPDATER_INTERNAL_RELEASES_CHUNKS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/releases/sha256.h"

namespace updater::releases {

// Large entries are cut into chunks where their content says, not at fixed
// offsets: a change or an insertion moves only the cuts near it, so the rest
// of a patched file is the same chunks as before and a client that has the
// previous file fetches only the chunks around the change. The publisher
// stores each chunk of a large entry so that it is a range of the archive
// that decodes on its own (stored bytes, or deflate flushed at the cut), and
// publishes beside the archive, at the manifest's url followed by
// kChunkListSuffix, the list of each large entry's chunks in pages. The
// signed entry index names every page by a summary of its chunks, so a
// client learns which pages it already holds without fetching them.

inline constexpr std::size_t kMinChunk = std::size_t{4} << 10;
inline constexpr std::size_t kAverageChunk = std::size_t{16} << 10;
inline constexpr std::size_t kMaxChunk = std::size_t{64} << 10;
// Entries up to this size are one chunk: they are fetched whole, as before.
inline constexpr std::uint64_t kChunkedAbove = kMaxChunk;
// A chunk deflated on its own may grow a little: 5 bytes for each stored
// block of at most 16 KiB, and the flush.
inline constexpr std::size_t kMaxStoredChunk = kMaxChunk + kMaxChunk / 1024 + 64;

inline constexpr std::string_view kChunkListSuffix = ".chunks";

// Finds the cuts of a stream of bytes: a rolling hash over the last 64
// bytes, fed in any pieces, gives the same cuts for the same bytes. Cuts are
// at least kMinChunk and at most kMaxChunk apart and about kAverageChunk on
// average. (Written here: the cuts are part of the release format, which
// both sides must compute bit for bit, and no Debian package offers a
// content-defined chunker.)
class Chunker {
 public:
  struct Cut {
    std::size_t length = 0;  // bytes of the input that belong to the chunk under way
    bool ends = false;       // whether the chunk ends after them
  };

  // Takes bytes from the front of `data` up to the next cut or the end of
  // `data`. At the end of the stream, the chunk under way ends too.
  Cut Feed(std::span<const std::byte> data);

 private:
  std::uint64_t hash_ = 0;
  std::size_t size_ = 0;  // bytes of the chunk under way
};

// One chunk of an entry: the SHA-256 of its bytes, its size, and the bytes
// it takes in the archive (as many for a stored entry).
struct ChunkRecord {
  Sha256Digest digest{};
  std::uint32_t size = 0;
  std::uint32_t stored = 0;

  friend bool operator==(const ChunkRecord&, const ChunkRecord&) = default;
};

// Pages hold consecutive chunks of one entry; like the chunks, they end where
// the content says (after a chunk whose digest starts with seven zero bits),
// so an unchanged run of a file gives the same pages again.
inline constexpr std::size_t kMaxPageChunks = 1024;
bool EndsPage(const Sha256Digest& digest, std::size_t chunks_in_page);

// A page as the chunk list holds it: the archive offset of its first chunk,
// then its chunks, each at the archive offset where the one before ends.
// Only digests and sizes are covered by the summary the index signs; the
// offsets and stored sizes say where to fetch, and what is fetched is
// checked against the digests, so a false offset costs a failed fetch,
// never a wrong byte.
struct ChunkPage {
  std::uint64_t archive_offset = 0;
  std::vector<ChunkRecord> chunks{};

  friend bool operator==(const ChunkPage&, const ChunkPage&) = default;
};

inline constexpr std::size_t kPageHeaderSize = 8;
inline constexpr std::size_t kChunkRecordSize = kSha256Size + 8;
inline constexpr std::size_t kMaxPageSize = kPageHeaderSize + kMaxPageChunks * kChunkRecordSize;

std::string EncodePage(const ChunkPage& page);
// The page in `bytes`: a header and 1 to kMaxPageChunks records, each chunk
// of 1 to kMaxChunk bytes taking 1 to kMaxStoredChunk ("invalid chunk page").
[[nodiscard]] std::expected<ChunkPage, Error> ParsePage(std::string_view bytes);

// SHA-256 over each chunk's digest and size (32-bit little-endian), in order:
// what a client computes from its own files to recognise a page.
Sha256Digest PageSummary(std::span<const ChunkRecord> chunks);

// Where one page of an entry lies in the chunk list, and its summary. An
// entry's pages follow each other in the order of its bytes.
struct PageRef {
  std::uint32_t entry = 0;   // the entry's position in the index
  std::uint32_t length = 0;  // of the page in the chunk list
  std::uint64_t offset = 0;  // in the chunk list
  Sha256Digest summary{};

  friend bool operator==(const PageRef&, const PageRef&) = default;
};

inline constexpr std::size_t kPageRefSize = 48;

std::string EncodePageRefs(std::span<const PageRef> refs);
// The references in `bytes`, as the index's "chunks" field holds them: whole
// records, entries below `entries` in ascending order, lengths a page may
// have ("invalid entry index" otherwise).
[[nodiscard]] std::expected<std::vector<PageRef>, Error> ParsePageRefs(std::string_view bytes, std::uint64_t entries);

}  // namespace updater::releases

#endif  // UPDATER_INTERNAL_RELEASES_CHUNKS_H_
