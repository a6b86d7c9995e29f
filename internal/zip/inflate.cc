/*
 * Unpacks raw deflate data through one of two interchangeable backends, ISA-L where it is built in
 * and zlib everywhere. An Inflater works in steps: each call takes what input and output it can
 * and reports the progress, so the caller loops and passes the rest again. DecodeChunk is such a
 * loop for data whose unpacked size is known beforehand. One Inflater serves many streams, with a
 * Reset before each new one.
 */
#include "internal/zip/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

#ifdef UPDATER_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

#include "internal/zip/zip_archive.h"

namespace updater {

namespace {

// zlib and ISA-L count in 32-bit units.
constexpr std::size_t kMaxChunk = std::numeric_limits<std::uint32_t>::max();

class ZlibInflater final : public Inflater {
 public:
  // Negative window bits select raw deflate: zip entries carry no zlib header or checksum.
  ZlibInflater() { ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK; }
  ~ZlibInflater() override {
    if (ready_) inflateEnd(&stream_);
  }
  // Not copyable: zlib's internal state points back at its z_stream, and two owners would both end
  // it.
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;

  void Reset() override {
    if (ready_) ready_ = inflateReset(&stream_) == Z_OK;
  }

  std::optional<Step> Inflate(std::span<const std::byte> in, std::span<std::byte> out) override {
    if (!ready_) return std::nullopt;
    in = in.first(std::min(in.size(), kMaxChunk));
    // Larger buffers are cut, not refused; the caller sees from the step how much was used.
    out = out.first(std::min(out.size(), kMaxChunk));
    // zlib never writes through next_in; its type only predates const.
    stream_.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&stream_, Z_NO_FLUSH);
    // Z_BUF_ERROR only says that no progress was possible with these buffers.
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return std::nullopt;
    // zlib counts avail_in and avail_out down to what is left: 100 bytes offered with 30 left
    // means 70 consumed.
    return Step{in.size() - stream_.avail_in, out.size() - stream_.avail_out, result == Z_STREAM_END};
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

#ifdef UPDATER_HAVE_ISAL
class IsalInflater final : public Inflater {
 public:
  IsalInflater() { Reset(); }

  void Reset() override { isal_inflate_init(state_.get()); }

  std::optional<Step> Inflate(std::span<const std::byte> in, std::span<std::byte> out) override {
    in = in.first(std::min(in.size(), kMaxChunk));
    out = out.first(std::min(out.size(), kMaxChunk));
    inflate_state& state = *state_;
    // ISA-L never writes through next_in; its type only lacks the const.
    state.next_in = const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(in.data()));
    state.avail_in = static_cast<std::uint32_t>(in.size());
    state.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    state.avail_out = static_cast<std::uint32_t>(out.size());
    if (isal_inflate(&state) != ISAL_DECOMP_OK) return std::nullopt;
    // The end of the stream shows in block_state, as the return code is ISAL_DECOMP_OK before the
    // end as well as at it.
    return Step{in.size() - state.avail_in, out.size() - state.avail_out, state.block_state == ISAL_BLOCK_FINISH};
  }

 private:
  // Large (tables and history): kept on the heap and reused for every entry.
  std::unique_ptr<inflate_state> state_ = std::make_unique<inflate_state>();
};
#endif

}  // namespace

// In order of preference: NewInflater() without an argument takes the front, so the list must
// never be empty.
std::vector<InflateBackend> InflateBackends() {
#ifdef UPDATER_HAVE_ISAL
  return {InflateBackend::kIsal, InflateBackend::kZlib};
#else
  return {InflateBackend::kZlib};
#endif
}

// Null for a backend that is not built in, so callers naming one must check.
std::unique_ptr<Inflater> NewInflater(InflateBackend backend) {
  switch (backend) {
    case InflateBackend::kZlib:
      return std::make_unique<ZlibInflater>();
    case InflateBackend::kIsal:
#ifdef UPDATER_HAVE_ISAL
      return std::make_unique<IsalInflater>();
#else
      return nullptr;
#endif
  }
  return nullptr;
}

std::unique_ptr<Inflater> NewInflater() { return NewInflater(InflateBackends().front()); }

// Continues a running checksum: start with 0 and pass each result back in for the next piece.
std::uint32_t Crc32(std::uint32_t crc, std::span<const std::byte> data) {
#ifdef UPDATER_HAVE_ISAL
  // Carry-less multiplication: many times faster than zlib's tables.
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
#else
  // Pieces keep the length within zlib's 32-bit count: 5 GiB goes as 4294967295 and then
  // 1073741825 bytes. Empty data skips the loop and returns `crc` unchanged, whereas zlib given a
  // null pointer would restart at 0.
  while (!data.empty()) {
    const std::size_t chunk = std::min(data.size(), kMaxChunk);
    crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(chunk)));
    data = data.subspan(chunk);
  }
  return crc;
#endif
}

// True only when `stored` is used up and fills `out` exactly. After false, `out` may already be
// partly written.
bool DecodeChunk(Inflater& inflater, std::uint16_t method, std::span<const std::byte> stored,
                 std::span<std::byte> out) {
  if (method == kMethodStored) {
    if (stored.size() != out.size()) return false;
    std::ranges::copy(stored, out.begin());
    return true;
  }
  if (method != kMethodDeflated) return false;
  inflater.Reset();
  std::size_t consumed = 0, produced = 0;
  for (;;) {
    const auto step = inflater.Inflate(stored.subspan(consumed), out.subspan(produced));
    if (!step) return false;
    consumed += step->consumed;
    produced += step->produced;
    // A step without any progress ends the loop too, or truncated input and a full `out` would
    // spin forever.
    if (step->finished || (step->consumed == 0 && step->produced == 0)) break;
  }
  // Nothing may be held back beyond the chunk's size.
  std::array<std::byte, 1> more{};
  // Offers one spare byte and no input: a stream that unpacks to 101 bytes for an `out` of 100 may
  // have consumed all its input, and only the extra byte produced here gives it away.
  const auto beyond = inflater.Inflate({}, more);
  return consumed == stored.size() && produced == out.size() && beyond && beyond->produced == 0;
}

}  // namespace updater
