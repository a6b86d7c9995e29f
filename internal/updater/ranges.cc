#include "internal/updater/ranges.h"

#include <string_view>

#include "internal/store/layout.h"

namespace updater {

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
  if (auto written = file_.Write(data); !written) return written;
  if (received_callback_) return received_callback_(data.size());
  return {};
}

Status FetchSpans(const HttpClient& client, const Context& ctx, const std::string& url,
                  std::optional<std::int64_t> total, const std::vector<Span>& spans,
                  const std::filesystem::path& path) {
  auto file = platform::File::CreateExclusive(path, kPrivateFileMode);
  if (!file) return Fail(file.error());
  const RangeWriter::Received none;
  for (const Span& span : spans) {
    RangeWriter writer(*file, span, total, none);
    const ByteRange range{.first = static_cast<std::int64_t>(span.first),
                          .last = static_cast<std::int64_t>(span.end - 1)};
    if (auto got = client.Get(ctx, url, writer, range); !got) return Fail(std::move(got.error().error));
    if (!writer.complete()) return Fail(kRangeRefused);
  }
  return file->Close();
}

}  // namespace updater
