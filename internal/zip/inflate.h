#ifndef UPDATER_INTERNAL_ZIP_INFLATE_H_
#define UPDATER_INTERNAL_ZIP_INFLATE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace updater {

// Decodes raw deflate data (no zlib or gzip wrapper), one stream at a time.
class Inflater {
 public:
  struct Step {
    std::size_t consumed = 0;  // bytes taken from the input
    std::size_t produced = 0;  // bytes written to the output
    bool finished = false;     // the stream's last block is decoded and all of it delivered
  };

  virtual ~Inflater() = default;

  // Forgets the stream so far and starts a new one.
  virtual void Reset() = 0;

  // Decodes from `in` into `out` as far as both allow. Data the decoder keeps
  // back for lack of output space come with the next calls, also with empty
  // input. Nothing (std::nullopt) when the data are not valid deflate.
  [[nodiscard]] virtual std::optional<Step> Inflate(std::span<const std::byte> in, std::span<std::byte> out) = 0;
};

enum class InflateBackend { kZlib, kIsal };

// The backends built into this program, the fastest first.
std::vector<InflateBackend> InflateBackends();

// A decoder of the given backend; nothing when it is not built in.
std::unique_ptr<Inflater> NewInflater(InflateBackend backend);

// The fastest decoder built in.
std::unique_ptr<Inflater> NewInflater();

// Decodes one chunk of an entry's data on its own, as a release's chunks are
// made to be: `stored` bytes of method 0 are the chunk; of method 8, a fresh
// raw stream must take all of them and give exactly out.size() bytes, with
// nothing held back. False otherwise, for any other method too.
[[nodiscard]] bool DecodeChunk(Inflater& inflater, std::uint16_t method, std::span<const std::byte> stored,
                               std::span<std::byte> out);

// The CRC-32 of ZIP and gzip, continued from `crc` (0 to start) over `data`.
std::uint32_t Crc32(std::uint32_t crc, std::span<const std::byte> data);

}  // namespace updater

#endif  // UPDATER_INTERNAL_ZIP_INFLATE_H_
