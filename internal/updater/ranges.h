#ifndef UPDATER_INTERNAL_UPDATER_RANGES_H_
#define UPDATER_INTERNAL_UPDATER_RANGES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/file.h"
#include "internal/service/client.h"
#include "internal/service/part.h"

// Fetching parts of a file by range requests, each answer checked to be
// exactly the part asked for, and finding them again in the file they were
// written to back to back.
namespace updater {

inline constexpr const char* kRangeRefused = "ranged answer refused";

// Parts of a file closer than this are fetched as one: the bytes between
// them cost less than the headers of one more request and its answer.
inline constexpr std::uint64_t kJoinGap = 1024;

// Bytes [first, end) of a file.
struct Span {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

// Parts of a file at least kJoinGap apart, each [first, end), sorted and joined.
std::vector<Span> Join(std::vector<Span> parts);

// Where each fetched span lies in the file they were written to, back to
// back from `base` on.
class FetchedSpans {
 public:
  explicit FetchedSpans(std::vector<Span> spans, std::uint64_t base = 0) : spans_(std::move(spans)) {
    std::uint64_t at = base;
    for (const Span& span : spans_) {
      starts_.push_back(at);
      at += span.end - span.first;
    }
  }
  const std::vector<Span>& spans() const { return spans_; }
  // Where the file holds the bytes [first, first + length), which a span covers.
  std::uint64_t Find(std::uint64_t first) const {
    const auto after = std::ranges::upper_bound(spans_, first, {}, &Span::first);
    const std::size_t k = static_cast<std::size_t>(after - spans_.begin()) - 1;
    return starts_[k] + (first - spans_[k].first);
  }

 private:
  std::vector<Span> spans_;
  std::vector<std::uint64_t> starts_;
};

// Range requests under way at once; and the bytes that answers arriving
// ahead of their turn may hold in memory together. A span longer than that
// is asked for only once its turn has come, and goes straight to the file.
inline constexpr std::size_t kRangesInFlight = 4;
inline constexpr std::uint64_t kRangesAheadBytes = std::uint64_t{16} << 20;

// Told of every piece of the spans once it is written, in order.
using SpansReceived = std::function<Status(std::size_t bytes)>;

// Fetches `spans` of the file at `url` (`total` bytes long when known),
// one range request each and up to kRangesInFlight at once, into `file` at
// its position: back to back and in order, on from byte `held` of them,
// which the file holds already. Each answer must be exactly the range asked
// for (206 with that Content-Range, never a byte more). Whatever happens,
// the file holds an unbroken prefix of the spans, every byte of which
// `received` was told of; answers that came ahead of their turn are lost
// when the fetch fails. `refused` tells a host that answered otherwise than
// with the range asked for from a transfer cut short or cancelled.
[[nodiscard]] Status FetchInOrder(const HttpClient& client, const Context& ctx, const std::string& url,
                                  std::optional<std::int64_t> total, std::span<const Span> spans, std::uint64_t held,
                                  platform::File& file, const SpansReceived& received, bool& refused);

// Fetches `spans` of the file at `url` (`total` bytes long when known) as
// FetchInOrder does, back to back into `path`, which must not exist yet.
[[nodiscard]] Status FetchSpans(const HttpClient& client, const Context& ctx, const std::string& url,
                                std::optional<std::int64_t> total, const std::vector<Span>& spans,
                                const std::filesystem::path& path);

// Fetches `spans` of the file at `url` (`file_size` bytes long when known)
// as FetchInOrder does, back to back into `part`, `total` bytes in all, on
// from the bytes it holds, and counts them in the part as they are written
// in order; `received` hears of every piece, and of the bytes held before at
// the start. A transfer that breaks off keeps the unbroken prefix that
// arrived and sets `cut`: the next run that plans the same spans goes on
// from there. A host that answers otherwise than with the range asked for
// loses the part.
[[nodiscard]] Status FetchIntoPart(const HttpClient& client, const Context& ctx, const std::string& url,
                                   std::optional<std::int64_t> file_size, const std::vector<Span>& spans,
                                   std::int64_t total, ArchivePart& part,
                                   const std::function<void(std::size_t)>& received, bool& cut);

}  // namespace updater

#endif  // UPDATER_INTERNAL_UPDATER_RANGES_H_
