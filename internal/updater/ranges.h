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

// Takes in the answer to one range request: exactly the part asked for
// (206 with that Content-Range, of a file of `total` bytes when that is
// known), never a byte more, appended to `file`; `received` is told of
// every piece once it is written.
class RangeWriter final : public ResponseReader {
 public:
  using Received = std::function<Status(std::size_t bytes)>;

  RangeWriter(platform::File& file, Span span, std::optional<std::int64_t> total, const Received& received)
      : file_(file), span_(span), total_(total), received_callback_(received) {}

  Status Begin(const Response& response) override;
  Status Read(std::span<const std::byte> data) override;

  bool complete() const { return received_ == span_.end - span_.first; }
  // Whether the host answered otherwise than with the range asked for.
  bool refused() const { return refused_; }

 private:
  platform::File& file_;
  Span span_;
  std::optional<std::int64_t> total_;
  const Received& received_callback_;
  std::uint64_t received_ = 0;
  bool refused_ = false;
};

// Fetches `spans` of the file at `url` (`total` bytes long when known) one
// range request each, back to back into `path`.
[[nodiscard]] Status FetchSpans(const HttpClient& client, const Context& ctx, const std::string& url,
                                std::optional<std::int64_t> total, const std::vector<Span>& spans,
                                const std::filesystem::path& path);

}  // namespace updater

#endif  // UPDATER_INTERNAL_UPDATER_RANGES_H_
