#include "internal/releases/binary_patch.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/releases/chunks.h"
#include "internal/releases/little_endian.h"
#include "internal/releases/sha256.h"

namespace updater::releases {

namespace {

// zstd fails to compress only when it cannot allocate or is handed
// parameters out of its range, which the bounds rule out: such a failure
// carries the library's own text.
constexpr const char* kCodecFailed = "binary patch: zstd failed: ";

static_assert(kMaxPatchFrame == ZSTD_COMPRESSBOUND(kMaxPatchSegment));

struct CCtxFree {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};
using CompressContext = std::unique_ptr<ZSTD_CCtx, CCtxFree>;
using DecompressContext = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

struct SegmentHeader {
  std::uint64_t old_offset = 0;
  std::uint32_t old_length = 0;
  std::uint32_t new_length = 0;
  std::uint32_t frame_length = 0;
};

std::string EncodeHeader(const SegmentHeader& header) {
  std::string out;
  PutLE(out, header.old_offset, 8);
  PutLE(out, header.old_length, 4);
  PutLE(out, header.new_length, 4);
  PutLE(out, header.frame_length, 4);
  return out;
}

SegmentHeader DecodeHeader(std::string_view in) {
  return {.old_offset = GetLE(in, 0, 8),
          .old_length = static_cast<std::uint32_t>(GetLE(in, 8, 4)),
          .new_length = static_cast<std::uint32_t>(GetLE(in, 12, 4)),
          .frame_length = static_cast<std::uint32_t>(GetLE(in, 16, 4))};
}

// Gives `buffer` `size` bytes, freeing what it held before it takes more:
// growing in place would hold both for a moment.
void Resize(std::vector<std::byte>& buffer, std::size_t size) {
  if (size > buffer.capacity()) buffer = std::vector<std::byte>();
  buffer.resize(size);
}

// --- Choosing a segment's window ---------------------------------------------
// Both files are cut into content-defined chunks; a chunk of the segment that
// is also a chunk of the old file tells how far its bytes moved. The median of
// those shifts places the window, so a few chunks that match by chance (a run
// of zeros elsewhere) do not move it.

struct IndexedChunk {
  std::uint64_t key = 0;  // the first 8 bytes of the chunk's SHA-256
  std::uint64_t offset = 0;

  bool operator<(const IndexedChunk& other) const { return key < other.key; }
};

// Cuts a stream into the chunks of the release format and gives each one's
// key and offset: the SHA-256 runs along, so no chunk is copied.
class ChunkKeys {
 public:
  explicit ChunkKeys(std::uint64_t start) : chunk_at_(start) {}

  // Calls `chunk(key, offset)` for each chunk that ends in `data`, and with
  // `last` for the chunk under way at its end.
  template <typename Visit>
  void Feed(std::span<const std::byte> data, bool last, Visit chunk) {
    while (!data.empty()) {
      const Chunker::Cut cut = chunker_.Feed(data);
      hash_.Update(data.first(cut.length));
      size_ += cut.length;
      data = data.subspan(cut.length);
      if (cut.ends) End(chunk);
    }
    if (last && size_ > 0) End(chunk);
  }

 private:
  template <typename Visit>
  void End(Visit& chunk) {
    const Sha256Digest digest = hash_.RawDigest();
    chunk(GetLE(std::string_view(reinterpret_cast<const char*>(digest.data()), 8), 0, 8), chunk_at_);
    chunk_at_ += size_;
    size_ = 0;
  }

  Chunker chunker_;
  Sha256 hash_;
  std::uint64_t chunk_at_;
  std::uint64_t size_ = 0;  // of the chunk under way
};

// The old file's chunks by key, without the keys that occur more than once:
// those say nothing about where a segment's bytes came from.
std::expected<std::vector<IndexedChunk>, Error> IndexChunks(FileBytes old_file) {
  std::vector<IndexedChunk> index;
  ChunkKeys keys(0);
  std::vector<std::byte> buffer(std::min<std::uint64_t>(old_file.size, std::uint64_t{1} << 20));
  for (std::uint64_t at = 0; at < old_file.size;) {
    const auto piece = std::span(buffer).first(std::min<std::uint64_t>(buffer.size(), old_file.size - at));
    if (auto read = platform::ReadExact(old_file.file, old_file.offset + at, piece, kInvalidPatch); !read) {
      return Fail(read.error());
    }
    at += piece.size();
    keys.Feed(piece, at == old_file.size,
              [&](std::uint64_t key, std::uint64_t offset) { index.push_back({.key = key, .offset = offset}); });
  }
  std::sort(index.begin(), index.end());
  std::vector<IndexedChunk> unique;
  for (std::size_t i = 0; i < index.size();) {
    std::size_t next = i + 1;
    while (next < index.size() && index[next].key == index[i].key) ++next;
    if (next == i + 1) unique.push_back(index[i]);
    i = next;
  }
  return unique;
}

// How far the bytes of `segment` (at `start` in the new file) moved from the
// old file: the median shift of its chunks found in `index`, 0 with none.
std::int64_t SegmentShift(const std::vector<IndexedChunk>& index, std::span<const std::byte> segment,
                          std::uint64_t start) {
  std::vector<std::int64_t> shifts;
  ChunkKeys keys(start);
  keys.Feed(segment, true, [&](std::uint64_t key, std::uint64_t offset) {
    const auto found = std::lower_bound(index.begin(), index.end(), IndexedChunk{.key = key});
    if (found != index.end() && found->key == key) {
      shifts.push_back(static_cast<std::int64_t>(found->offset) - static_cast<std::int64_t>(offset));
    }
  });
  if (shifts.empty()) return 0;
  const auto middle = shifts.begin() + static_cast<std::ptrdiff_t>(shifts.size() / 2);
  std::nth_element(shifts.begin(), middle, shifts.end());
  return *middle;
}

// The window of at most `limit` old bytes centred on where the segment's
// bytes lie, moved inside the old file.
SegmentHeader ChooseWindow(std::uint64_t old_size, std::uint64_t start, std::uint32_t length, std::int64_t shift,
                           std::uint32_t limit) {
  const std::uint64_t window = std::min<std::uint64_t>(limit, old_size);
  const std::int64_t centre = static_cast<std::int64_t>(start + length / 2) + shift;
  const std::int64_t first = centre - static_cast<std::int64_t>(window / 2);
  const std::int64_t last_first = static_cast<std::int64_t>(old_size - window);
  return {.old_offset = static_cast<std::uint64_t>(std::clamp<std::int64_t>(first, 0, last_first)),
          .old_length = static_cast<std::uint32_t>(window),
          .new_length = length};
}

// Where in the old file `segment` (at `start` in the new file) lies as it
// is, moved by `shift`, when it does: its window, just read, holds those
// bytes whenever they are inside the old file.
std::optional<std::uint64_t> CopiedFrom(const SegmentHeader& window_header, std::uint64_t start, std::int64_t shift,
                                        std::span<const std::byte> segment, std::span<const std::byte> window) {
  const std::int64_t from = static_cast<std::int64_t>(start) + shift;
  const auto window_first = static_cast<std::int64_t>(window_header.old_offset);
  if (from < window_first || from - window_first + segment.size() > window.size()) return std::nullopt;
  const auto at = static_cast<std::size_t>(from - window_first);
  if (!std::equal(segment.begin(), segment.end(), window.begin() + static_cast<std::ptrdiff_t>(at))) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(from);
}

// The frame window that reaches back over the whole prefix from the
// segment's last byte.
int FrameWindowLog(std::uint64_t reach) {
  return std::max(ZSTD_cParam_getBounds(ZSTD_c_windowLog).lowerBound,
                  static_cast<int>(std::bit_width(std::max<std::uint64_t>(reach, 1) - 1)));
}

Status CheckZstd(std::size_t result) {
  if (ZSTD_isError(result)) return Fail(std::string(kCodecFailed) + ZSTD_getErrorName(result));
  return {};
}

// Compresses `segment` against `window` into `frame`; its length.
std::expected<std::size_t, Error> CompressSegment(ZSTD_CCtx* ctx, std::span<const std::byte> window,
                                                  std::span<const std::byte> segment, std::vector<std::byte>& frame,
                                                  int level) {
  const int window_log = FrameWindowLog(window.size() + segment.size());
  if (auto ok = CheckZstd(ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters)); !ok) return Fail(ok.error());
  if (auto ok = CheckZstd(ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level)); !ok) return Fail(ok.error());
  if (auto ok = CheckZstd(ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, window_log)); !ok) return Fail(ok.error());
  // Without long distance matching, the match finders of the lower levels
  // find nothing in a window of tens of MiB, and level 19 is a fifth slower.
  if (auto ok = CheckZstd(ZSTD_CCtx_setParameter(ctx, ZSTD_c_enableLongDistanceMatching, 1)); !ok) {
    return Fail(ok.error());
  }
  if (auto ok = CheckZstd(ZSTD_CCtx_refPrefix(ctx, window.data(), window.size())); !ok) return Fail(ok.error());
  Resize(frame, ZSTD_compressBound(segment.size()));
  const std::size_t written = ZSTD_compress2(ctx, frame.data(), frame.size(), segment.data(), segment.size());
  if (auto ok = CheckZstd(written); !ok) return Fail(ok.error());
  return written;
}

// --- Applying ------------------------------------------------------------------

// Checks `header` against the bounds and what is left: `rest` patch bytes
// after the header and `missing` new bytes still to make.
bool InBounds(const SegmentHeader& header, std::uint64_t old_size, std::uint64_t rest, std::uint64_t missing) {
  return header.old_length <= kMaxPatchWindow && header.old_offset <= old_size &&
         header.old_length <= old_size - header.old_offset && header.new_length > 0 &&
         header.new_length <= kMaxPatchSegment && header.new_length <= missing &&
         header.frame_length <= kMaxPatchFrame && header.frame_length <= rest &&
         (header.frame_length > 0 || header.old_length == header.new_length);
}

// Decodes `frame`, exactly one frame, into all of `output` with `window` as
// its prefix.
Status DecodeSegment(ZSTD_DCtx* ctx, std::span<const std::byte> frame, std::span<const std::byte> window,
                     std::span<std::byte> output) {
  // Concatenated frames would decode as one: bytes after the first are refused.
  if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size()) return Fail(kInvalidPatch);
  if (ZSTD_isError(ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only)) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(ctx, window.data(), window.size()))) {
    return Fail(kInvalidPatch);
  }
  // Decoded whole into the segment's output, the frame needs no window
  // buffer of the decoder's own.
  const std::size_t made = ZSTD_decompressDCtx(ctx, output.data(), output.size(), frame.data(), frame.size());
  if (ZSTD_isError(made) || made != output.size()) return Fail(kInvalidPatch);
  return {};
}

}  // namespace

Status MakePatch(FileBytes old_file, FileBytes new_file, const ByteSink& sink, const PatchOptions& options) {
  auto index = IndexChunks(old_file);
  if (!index) return Fail(index.error());
  const CompressContext ctx(ZSTD_createCCtx());
  if (!ctx) return Fail(std::string(kCodecFailed) + "out of memory");
  std::vector<std::byte> segment, window, frame;
  for (std::uint64_t start = 0; start < new_file.size;) {
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(options.segment, new_file.size - start));
    Resize(segment, length);
    if (auto read = platform::ReadExact(new_file.file, new_file.offset + start, segment, kInvalidPatch); !read) {
      return read;
    }
    const std::int64_t shift = SegmentShift(*index, segment, start);
    SegmentHeader header = ChooseWindow(old_file.size, start, length, shift, options.window);
    Resize(window, header.old_length);
    if (auto read = platform::ReadExact(old_file.file, old_file.offset + header.old_offset, window, kInvalidPatch);
        !read) {
      return read;
    }
    std::size_t written = 0;
    if (const auto copied = CopiedFrom(header, start, shift, segment, window)) {
      header = {.old_offset = *copied, .old_length = length, .new_length = length, .frame_length = 0};
    } else {
      auto compressed = CompressSegment(ctx.get(), window, segment, frame, options.level);
      if (!compressed) return Fail(compressed.error());
      written = *compressed;
      header.frame_length = static_cast<std::uint32_t>(written);
    }
    const std::string head = EncodeHeader(header);
    if (auto sent = sink(std::as_bytes(std::span(head))); !sent) return sent;
    if (auto sent = sink(std::span(frame).first(written)); !sent) return sent;
    start += length;
  }
  return {};
}

Status ApplyPatch(FileBytes old_file, FileBytes patch, std::uint64_t new_size, const ByteSink& sink) {
  const DecompressContext ctx(ZSTD_createDCtx());
  if (!ctx) return Fail(std::string(kCodecFailed) + "out of memory");
  std::vector<std::byte> window, frame, output;
  std::uint64_t made = 0;
  for (std::uint64_t at = 0; at < patch.size;) {
    std::string head(kPatchSegmentHeaderSize, '\0');
    if (patch.size - at < head.size()) return Fail(kInvalidPatch);
    if (auto read =
            platform::ReadExact(patch.file, patch.offset + at, std::as_writable_bytes(std::span(head)), kInvalidPatch);
        !read) {
      return read;
    }
    at += head.size();
    const SegmentHeader header = DecodeHeader(head);
    if (!InBounds(header, old_file.size, patch.size - at, new_size - made)) return Fail(kInvalidPatch);
    Resize(window, header.old_length);
    if (auto read = platform::ReadExact(old_file.file, old_file.offset + header.old_offset, window, kInvalidPatch);
        !read) {
      return read;
    }
    if (header.frame_length == 0) {
      if (auto sent = sink(window); !sent) return sent;
    } else {
      Resize(frame, header.frame_length);
      if (auto read = platform::ReadExact(patch.file, patch.offset + at, frame, kInvalidPatch); !read) return read;
      Resize(output, header.new_length);
      if (auto decoded = DecodeSegment(ctx.get(), frame, window, output); !decoded) return decoded;
      if (auto sent = sink(output); !sent) return sent;
    }
    at += header.frame_length;
    made += header.new_length;
  }
  if (made != new_size) return Fail(kInvalidPatch);
  return {};
}

}  // namespace updater::releases
