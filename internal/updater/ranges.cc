#include "internal/updater/ranges.h"

#include <memory>
#include <string_view>

#include "internal/store/layout.h"

namespace updater {

namespace {

// A part is counted at least this far apart: a hard stop then costs under a
// second on broadband, and a fetch of a few hundred KiB pays no flush at all.
constexpr std::int64_t kMinRangesStep = std::int64_t{1} << 20;

}  // namespace

std::vector<Span> Join(std::vector<Span> parts) {
  std::ranges::sort(parts, {}, &Span::first);
  std::vector<Span> spans;
  for (const Span& part : parts) {
    if (!spans.empty() && part.first <= spans.back().end + kJoinGap) {
      spans.back().end = std::max(spans.back().end, part.end);
    } else {
      spans.push_back(part);
    }
  }
  return spans;
}

namespace {

class InOrderFetch;

// Takes in the answer to one range request: exactly the part asked for
// (206 with that Content-Range, of a file of `total` bytes when that is
// known), never a byte more, handed on piece by piece.
class RangeWriter final : public ResponseReader {
 public:
  RangeWriter(InOrderFetch& fetch, std::size_t index, Span span, std::optional<std::int64_t> total)
      : fetch_(fetch), index_(index), span_(span), total_(total) {}

  Status Begin(const Response& response) override;
  Status Read(std::span<const std::byte> data) override;

  bool complete() const { return received_ == span_.end - span_.first; }
  // Whether the host answered otherwise than with the range asked for.
  bool refused() const { return refused_; }

 private:
  InOrderFetch& fetch_;
  std::size_t index_;
  Span span_;
  std::optional<std::int64_t> total_;
  std::uint64_t received_ = 0;
  bool refused_ = false;
};

// The answers to the spans' requests, written to the file in the spans'
// order: the one whose turn it is goes straight to the file, the others wait
// in memory for theirs.
class InOrderFetch {
 public:
  InOrderFetch(std::vector<Span> spans, platform::File& file, const SpansReceived& received)
      : spans_(std::move(spans)), slots_(spans_.size()), file_(file), received_(received) {}

  Status Run(const HttpClient& client, const Context& ctx, const std::string& url, std::optional<std::int64_t> total,
             bool& refused);

  // A piece of the answer for span `index`.
  Status Take(std::size_t index, std::span<const std::byte> data) {
    if (index == head_) return Write(data);
    std::vector<std::byte>& ahead = slots_[index].ahead;
    if (ahead.empty()) ahead.reserve(Length(index));
    ahead.insert(ahead.end(), data.begin(), data.end());
    return {};
  }

 private:
  struct Slot {
    std::unique_ptr<RangeWriter> writer;
    std::vector<std::byte> ahead;  // what arrived before its turn
    bool done = false;
  };

  std::uint64_t Length(std::size_t index) const { return spans_[index].end - spans_[index].first; }

  Status Write(std::span<const std::byte> data) {
    if (auto written = file_.Write(data); !written) return written;
    if (received_) return received_(data.size());
    return {};
  }

  std::vector<Span> spans_;
  std::vector<Slot> slots_;
  platform::File& file_;
  const SpansReceived& received_;
  std::size_t head_ = 0;  // the span whose turn it is
};

Status RangeWriter::Begin(const Response& response) {
  const std::uint64_t length = span_.end - span_.first;
  const std::string range = "bytes " + std::to_string(span_.first) + "-" + std::to_string(span_.end - 1) + "/";
  std::string_view content_range = response.content_range;
  bool exact = content_range.starts_with(range);
  content_range.remove_prefix(exact ? range.size() : 0);
  if (total_) {
    exact = exact && content_range == std::to_string(*total_);
  } else {
    exact = exact && !content_range.empty() &&
            (content_range == "*" || std::ranges::all_of(content_range, [](char c) { return c >= '0' && c <= '9'; }));
  }
  if (response.status != 206 || !exact ||
      (response.content_length >= 0 && static_cast<std::uint64_t>(response.content_length) != length)) {
    refused_ = true;
    return Fail(kRangeRefused);
  }
  return {};
}

Status RangeWriter::Read(std::span<const std::byte> data) {
  received_ += data.size();
  if (received_ > span_.end - span_.first) {
    refused_ = true;
    return Fail(kRangeRefused);
  }
  return fetch_.Take(index_, data);
}

Status InOrderFetch::Run(const HttpClient& client, const Context& ctx, const std::string& url,
                         std::optional<std::int64_t> total, bool& refused) {
  HttpTransfers transfers(client, ctx);
  std::size_t next = 0;     // the first span not asked for yet
  std::uint64_t ahead = 0;  // the bytes of the spans asked for ahead of their turn
  while (head_ < spans_.size()) {
    while (next < spans_.size() && transfers.running() < kRangesInFlight &&
           (next == head_ || ahead + Length(next) <= kRangesAheadBytes)) {
      if (next != head_) ahead += Length(next);
      Slot& slot = slots_[next];
      slot.writer = std::make_unique<RangeWriter>(*this, next, spans_[next], total);
      const ByteRange range{.first = static_cast<std::int64_t>(spans_[next].first),
                            .last = static_cast<std::int64_t>(spans_[next].end - 1)};
      if (auto started = transfers.Start(next, url, *slot.writer, range); !started) {
        return Fail(std::move(started.error().error));
      }
      ++next;
    }
    auto ended = transfers.Next();
    Slot& slot = slots_[ended.tag];
    if (!ended.result || !slot.writer->complete()) {
      refused = slot.writer->refused() || ended.result.has_value();  // an answer that ended short is no range
      return ended.result ? Fail(kRangeRefused) : Fail(std::move(ended.result.error().error));
    }
    slot.done = true;
    // The turn moves on past every span complete; one under way or done
    // ahead of its turn writes out what it holds when its turn comes.
    while (head_ < spans_.size() && slots_[head_].done) {
      ++head_;
      if (head_ == next) continue;
      ahead -= Length(head_);
      const std::vector<std::byte> held = std::move(slots_[head_].ahead);
      if (auto written = Write(held); !written) return written;
    }
  }
  return {};
}

}  // namespace

Status FetchInOrder(const HttpClient& client, const Context& ctx, const std::string& url,
                    std::optional<std::int64_t> total, std::span<const Span> spans, std::uint64_t held,
                    platform::File& file, const SpansReceived& received, bool& refused) {
  std::vector<Span> rest;
  for (const Span& span : spans) {
    const std::uint64_t length = span.end - span.first;
    if (held >= length) {
      held -= length;
      continue;
    }
    rest.push_back({span.first + held, span.end});
    held = 0;
  }
  InOrderFetch fetch(std::move(rest), file, received);
  return fetch.Run(client, ctx, url, total, refused);
}

Status FetchSpans(const HttpClient& client, const Context& ctx, const std::string& url,
                  std::optional<std::int64_t> total, const std::vector<Span>& spans,
                  const std::filesystem::path& path) {
  auto file = platform::File::CreateExclusive(path, kPrivateFileMode);
  if (!file) return Fail(file.error());
  bool refused = false;
  if (auto fetched = FetchInOrder(client, ctx, url, total, spans, 0, *file, {}, refused); !fetched) return fetched;
  return file->Close();
}

Status FetchIntoPart(const HttpClient& client, const Context& ctx, const std::string& url,
                     std::optional<std::int64_t> file_size, const std::vector<Span>& spans, std::int64_t total,
                     ArchivePart& part, const std::function<void(std::size_t)>& received_bytes, bool& cut) {
  auto file = part.OpenAt(part.length());
  if (!file) return Fail(file.error());
  const std::int64_t step = std::max(ArchivePart::CountStep(total), kMinRangesStep);
  std::int64_t held = part.length(), counted = held;
  if (held > 0) received_bytes(static_cast<std::size_t>(held));
  const SpansReceived received = [&](std::size_t bytes) -> Status {
    held += static_cast<std::int64_t>(bytes);
    received_bytes(bytes);
    if (held - counted < step) return {};
    counted = held;
    return part.Checkpoint(*file, held);
  };
  bool refused = false;
  if (auto fetched = FetchInOrder(client, ctx, url, file_size, spans, static_cast<std::uint64_t>(held), *file,
                                  received, refused);
      !fetched) {
    if (refused) {
      (void)file->Close();
      part.Drop();
      return fetched;
    }
    cut = true;
    (void)part.Keep(*file, held);
    return fetched;
  }
  // Read back at once and dropped after: no flush is owed.
  return file->Close();
}

}  // namespace updater
