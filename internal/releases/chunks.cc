/*
 * Cuts a stream of bytes into content-defined chunks and converts the pages and page references
 * that describe them to and from little-endian records. Feed keeps its hash and size between
 * calls, so a Chunker takes one stream at a time, in order. EndsPage decides where a run of chunk
 * records closes and PageSummary digests such a run. The encoders write the layouts that the
 * parsers check and read back, so each pair must change together.
 */
#include "internal/releases/chunks.h"

#include <algorithm>

#include "internal/releases/little_endian.h"
#include "internal/releases/sha256.h"

namespace updater::releases {

namespace {

// The rolling hash's table: fixed, as the cuts are part of the format.
constexpr std::array<std::uint64_t, 256> MakeGear() {
  std::array<std::uint64_t, 256> gear{};
  std::uint64_t state = 0x5155454c4c53544fULL;
  for (std::uint64_t& value : gear) {
    // splitmix64
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    value = z ^ (z >> 31);
  }
  return gear;
}
constexpr std::array<std::uint64_t, 256> kGear = MakeGear();

// Shifting left by one a byte, the top bits depend on the last 64 bytes.
// Below the average size a cut takes two more zero bits than above it,
// which draws the sizes towards the average.
constexpr std::uint64_t kHardMask = 0xffffULL << 48;  // 16 bits
constexpr std::uint64_t kEasyMask = 0xfffULL << 52;   // 12 bits

}  // namespace

// Bytes past the returned length are not consumed: they must be passed again to start the next
// chunk.
Chunker::Cut Chunker::Feed(std::span<const std::byte> data) {
  std::size_t i = 0;
  // Nothing before the minimum can be a cut: those bytes are not hashed,
  // and the hash starts afresh for every chunk.
  if (size_ < kMinChunk) {
    // With 1000 bytes under way and 5000 fed, 3096 are skipped and hashing starts at index 3096.
    const std::size_t skip = std::min(kMinChunk - size_, data.size());
    size_ += skip;
    i = skip;
  }
  for (; i < data.size(); ++i) {
    hash_ = (hash_ << 1) + kGear[static_cast<unsigned char>(data[i])];
    ++size_;
    // size_ already counts this byte, so the 16384th is the first tested with the easy mask. A
    // random hash passes the hard mask once in 65536 and the easy one once in 4096.
    const std::uint64_t mask = size_ < kAverageChunk ? kHardMask : kEasyMask;
    if ((hash_ & mask) == 0 || size_ == kMaxChunk) {
      // A hash carried over would let this chunk's last bytes sway the first tests of the next.
      hash_ = 0;
      size_ = 0;
      return {.length = i + 1, .ends = true};
    }
  }
  return {.length = data.size(), .ends = false};
}

bool EndsPage(const Sha256Digest& digest, std::size_t chunks_in_page) {
  // A first digest byte of 0 or 1 passes, about one chunk in 128. The count must include the chunk
  // just added for a page to close at 1024 records, the most ParsePage accepts.
  return (static_cast<unsigned char>(digest[0]) >> 1) == 0 || chunks_in_page >= kMaxPageChunks;
}

std::string EncodePage(const ChunkPage& page) {
  std::string out;
  out.reserve(kPageHeaderSize + page.chunks.size() * kChunkRecordSize);
  PutLE(out, page.archive_offset, 8);
  for (const ChunkRecord& chunk : page.chunks) {
    PutDigest(out, chunk.digest);
    PutLE(out, chunk.size, 4);
    PutLE(out, chunk.stored, 4);
  }
  return out;
}

std::expected<ChunkPage, Error> ParsePage(std::string_view bytes) {
  constexpr const char* kInvalid = "invalid chunk page";
  // The lower bound is tested first, so the subtraction cannot wrap; it also refuses a page
  // without chunks.
  if (bytes.size() < kPageHeaderSize + kChunkRecordSize || bytes.size() > kMaxPageSize ||
      (bytes.size() - kPageHeaderSize) % kChunkRecordSize != 0) {
    return Fail(kInvalid);
  }
  ChunkPage page{.archive_offset = GetLE(bytes, 0, 8)};
  const std::size_t count = (bytes.size() - kPageHeaderSize) / kChunkRecordSize;
  page.chunks.reserve(count);
  for (std::size_t at = kPageHeaderSize; at < bytes.size(); at += kChunkRecordSize) {
    const ChunkRecord chunk{.digest = ReadDigest(bytes, at),
                            .size = static_cast<std::uint32_t>(GetLE(bytes, at + kSha256Size, 4)),
                            .stored = static_cast<std::uint32_t>(GetLE(bytes, at + kSha256Size + 4, 4))};
    if (chunk.size == 0 || chunk.size > kMaxChunk || chunk.stored == 0 || chunk.stored > kMaxStoredChunk) {
      return Fail(kInvalid);
    }
    page.chunks.push_back(chunk);
  }
  return page;
}

Sha256Digest PageSummary(std::span<const ChunkRecord> chunks) {
  std::string fed;
  fed.reserve(chunks.size() * (kSha256Size + 4));
  for (const ChunkRecord& chunk : chunks) {
    PutDigest(fed, chunk.digest);
    // The stored size stays out, so the same content compressed differently keeps its summary.
    PutLE(fed, chunk.size, 4);
  }
  Sha256 hash;
  hash.Update(fed);
  return hash.RawDigest();
}

std::string EncodePageRefs(std::span<const PageRef> refs) {
  std::string out;
  out.reserve(refs.size() * kPageRefSize);
  for (const PageRef& ref : refs) {
    PutLE(out, ref.entry, 4);
    PutLE(out, ref.length, 4);
    PutLE(out, ref.offset, 8);
    PutDigest(out, ref.summary);
  }
  return out;
}

std::expected<std::vector<PageRef>, Error> ParsePageRefs(std::string_view bytes, std::uint64_t entries) {
  constexpr const char* kInvalid = "invalid entry index";
  if (bytes.size() % kPageRefSize != 0) return Fail(kInvalid);
  std::vector<PageRef> refs;
  refs.reserve(bytes.size() / kPageRefSize);
  for (std::size_t at = 0; at < bytes.size(); at += kPageRefSize) {
    const PageRef ref{.entry = static_cast<std::uint32_t>(GetLE(bytes, at, 4)),
                      .length = static_cast<std::uint32_t>(GetLE(bytes, at + 4, 4)),
                      .offset = GetLE(bytes, at + 8, 8),
                      .summary = ReadDigest(bytes, at + 16)};
    // Equal neighbours pass, since one entry may have several pages.
    const bool in_order = refs.empty() || refs.back().entry <= ref.entry;
    // The length limits are those ParsePage puts on a page. The offset limit, 1 TiB, keeps offset
    // plus length far from overflowing 64 bits.
    if (ref.entry >= entries || !in_order || ref.length < kPageHeaderSize + kChunkRecordSize ||
        ref.length > kMaxPageSize || (ref.length - kPageHeaderSize) % kChunkRecordSize != 0 ||
        ref.offset > (std::uint64_t{1} << 40)) {
      return Fail(kInvalid);
    }
    refs.push_back(ref);
  }
  return refs;
}

}  // namespace updater::releases
