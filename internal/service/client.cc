#include "internal/service/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/path.h"
#include "internal/platform/system.h"
#include "internal/releases/url.h"
#include "internal/service/curl_handle.h"

namespace updater {

namespace {

using Stage = RequestError::Stage;
using Clock = std::chrono::steady_clock;

// How long the transfer waits for the network before it looks at the
// context again: a cancellation with no data flowing ends it this quickly.
constexpr long kPollMillis = 20;

std::unexpected<RequestError> Failure(Stage stage, Error error) {
  return std::unexpected<RequestError>(RequestError{stage, std::move(error)});
}

// Statuses that send the request on to their Location; the method stays GET.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// One request of a redirect chain, as libcurl's callbacks see it. Bytes are
// gathered in the caller's buffer and handed to the reader when it is full
// or when a pass of the transfer loop has taken in all that had arrived,
// which makes a read: at most kReadChunk bytes, whatever came by then.
class Exchange {
 public:
  Exchange(const Context& ctx, CURL* easy, ResponseReader& reader, std::span<std::byte> buffer)
      : ctx_(ctx), easy_(easy), reader_(reader), buffer_(buffer) {}

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Exchange*>(self)->Header(std::string_view(data, size * count));
  }
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Exchange*>(self)->Body(std::as_bytes(std::span(data, size * count)));
  }

  // After a pass of the transfer loop: hands over what arrived, and says
  // whether the request ended from this side: on a redirect, or on a failure
  // of the reader, of the context or of the callbacks.
  [[nodiscard]] bool Stopped() { return failure_ || redirect_ || !Deliver(); }

  // Once the request has ended: on a redirect nothing (for the caller to
  // judge), else how it went; `code` is libcurl's word when it ended there.
  [[nodiscard]] std::expected<void, RequestError> Result(CURLcode code, const char* error_text) {
    if (failure_) return std::unexpected(std::move(*failure_));
    if (redirect_) return {};
    if (code != CURLE_OK) {
      return Failure(stage(), Error(*error_text != '\0' ? error_text : curl_easy_strerror(code)));
    }
    if (!answered_) return Failure(Stage::kSend, Error("incomplete HTTP response"));
    return {};
  }

  // Ends the request from this side with `error`.
  void End(Error error) { failure_ = RequestError{stage(), std::move(error)}; }

  // The Location of a redirect response, when the request ended on one.
  const std::optional<std::string>& redirect() const { return redirect_; }
  int status() const { return status_; }
  std::int64_t bytes() const { return bytes_; }

 private:
  Stage stage() const { return answered_ ? Stage::kReceive : Stage::kSend; }

  std::size_t Header(std::string_view line) {
    if (answered_) return line.size();  // trailers of a chunked body
    if (line.starts_with("HTTP/")) {
      location_.reset();  // a new response begins
      content_range_.clear();
    } else if (Trim(line).empty()) {
      if (!EndOfHeaders()) return CURL_WRITEFUNC_ERROR;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = Trim(line.substr(colon + 1));
      if (!location_ && EqualsIgnoringCase(name, "location")) {
        if (!value.empty()) location_ = std::string(value);
      } else if (content_range_.empty() && EqualsIgnoringCase(name, "content-range")) {
        content_range_ = std::string(value);
      }
    }
    return line.size();
  }

  // False ends the transfer: on a redirect, or when the reader refuses the response.
  bool EndOfHeaders() {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return true;  // interim; the final response follows
    status_ = static_cast<int>(status);
    if (IsRedirect(status) && location_) {
      redirect_ = std::move(location_);
      return false;
    }
    answered_ = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
    if (auto begun = reader_.Begin(Response{static_cast<int>(status), length, std::move(content_range_)}); !begun) {
      failure_ = RequestError{Stage::kReceive, std::move(begun.error())};
      return false;
    }
    return true;
  }

  std::size_t Body(std::span<const std::byte> data) {
    const std::size_t size = data.size();
    bytes_ += static_cast<std::int64_t>(size);
    while (!data.empty()) {
      const std::size_t take = std::min(data.size(), buffer_.size() - filled_);
      std::memcpy(buffer_.data() + filled_, data.data(), take);
      filled_ += take;
      data = data.subspan(take);
      if (filled_ == buffer_.size() && !Deliver()) return CURL_WRITEFUNC_ERROR;
    }
    return size;
  }

  // Hands the gathered bytes to the reader as one read, then looks at the
  // context, so that a cancellation ends the body within one read.
  bool Deliver() {
    if (filled_ == 0) return true;
    auto read = reader_.Read(buffer_.first(std::exchange(filled_, 0)));
    if (!read) {
      failure_ = RequestError{Stage::kReceive, std::move(read.error())};
      return false;
    }
    if (auto ended = ctx_.Err()) {
      failure_ = RequestError{Stage::kReceive, std::move(*ended)};
      return false;
    }
    return true;
  }

  const Context& ctx_;
  CURL* easy_;
  ResponseReader& reader_;
  std::span<std::byte> buffer_;
  std::size_t filled_ = 0;
  bool answered_ = false;  // the final response's headers are complete
  std::optional<std::string> location_;
  std::string content_range_;
  std::optional<std::string> redirect_;
  std::optional<RequestError> failure_;  // why the transfer was ended from here
  int status_ = 0;
  std::int64_t bytes_ = 0;
};

}  // namespace

// libcurl keeps the connections of a multi handle open for the next
// transfer added to it.
struct HttpClient::Connections {
  CurlMulti multi;    // made by the first request, after libcurl's set-up
  bool busy = false;  // taken by an HttpTransfers
};

HttpClient::HttpClient(updater::Client settings, RedirectPolicy policy, RequestObserver observer)
    : settings_(std::move(settings)),
      policy_(std::move(policy)),
      observer_(std::move(observer)),
      connections_(std::make_shared<Connections>()) {}

std::expected<void, RequestError> HttpClient::Get(const Context& ctx, std::string_view url, ResponseReader& reader,
                                                  std::optional<ByteRange> range) const {
  HttpTransfers transfers(*this, ctx);
  if (auto started = transfers.Start(0, url, reader, range); !started) return started;
  return transfers.Next().result;
}

// One GET and the requests of its redirect chain, each made on the same easy handle.
struct HttpTransfers::Transfer {
  Transfer(std::size_t tag, ResponseReader& reader, std::optional<ByteRange> range)
      : tag(tag), reader(reader), range(range), buffer(kReadChunk) {}

  std::size_t tag;
  ResponseReader& reader;
  std::optional<ByteRange> range;
  CurlEasy easy;
  std::string bundle;
  std::string range_text;
  std::string target;
  int via = 0;  // requests already made in the chain
  Clock::time_point deadline;
  Clock::time_point began;  // of the request under way
  bool added = false;       // to the multi handle
  char error_text[CURL_ERROR_SIZE] = {};
  std::vector<std::byte> buffer;
  std::optional<Exchange> exchange;  // of the request under way
};

HttpTransfers::HttpTransfers(const HttpClient& client, const Context& ctx)
    : client_(client), ctx_(ctx), connections_(client.connections_) {
  // Another set of transfers of the same client still runs (one inside a
  // reader's call): these make their own connections.
  if (connections_->busy) connections_ = std::make_shared<HttpClient::Connections>();
  connections_->busy = true;
}

HttpTransfers::~HttpTransfers() {
  for (const auto& transfer : transfers_) {
    if (transfer->added) (void)curl_multi_remove_handle(connections_->multi.get(), transfer->easy.get());
  }
  transfers_.clear();
  connections_->busy = false;
}

std::expected<void, RequestError> HttpTransfers::Start(std::size_t tag, std::string_view url, ResponseReader& reader,
                                                       std::optional<ByteRange> range) {
  static const CURLcode kInitialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (kInitialised != CURLE_OK) return Failure(Stage::kBuild, Error(curl_easy_strerror(kInitialised)));
  auto transfer = std::make_unique<Transfer>(tag, reader, range);
  transfer->easy = CurlEasy(curl_easy_init());
  if (!connections_->multi) connections_->multi = CurlMulti(curl_multi_init());
  if (!transfer->easy || !connections_->multi) return Failure(Stage::kBuild, Error("cannot create an HTTP request"));
  CURL* const easy = transfer->easy.get();

  // The settings' bundle, else SSL_CERT_FILE, else libcurl's default: the system trust store.
  transfer->bundle = platform::PathText(client_.settings_.ca_bundle);
  if (transfer->bundle.empty()) transfer->bundle = platform::GetEnvironment("SSL_CERT_FILE").value_or("");

  CURLcode set = CURLE_OK;
  auto option = [&](CURLoption name, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(easy, name, value);
  };
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_ERRORBUFFER, transfer->error_text);
  option(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is not the response
  option(CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  option(CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
  // Several at once to a host that speaks HTTP/2 share its one connection
  // instead of each opening its own.
  option(CURLOPT_PIPEWAIT, 1L);
  if (!transfer->bundle.empty()) {
    option(CURLOPT_CAINFO, transfer->bundle.c_str());
    // Only the bundle: clear the TLS library's default CA directory. Schannel
    // has none and refuses the option as not built in, which leaves the same.
    if (set == CURLE_OK) {
      const CURLcode cleared = curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      if (cleared != CURLE_NOT_BUILT_IN) set = cleared;
    }
  }
  // libcurl sends it as "Range: bytes=<text>" and keeps it on the handle for
  // every request of the chain; the reader judges what comes back, libcurl does not.
  if (range) {
    transfer->range_text = std::to_string(range->first) + "-" + (range->last ? std::to_string(*range->last) : "");
    option(CURLOPT_RANGE, transfer->range_text.c_str());
  }
  if (set != CURLE_OK) return Failure(Stage::kBuild, Error(curl_easy_strerror(set)));

  transfer->deadline = Clock::now() + client_.settings_.timeout;
  transfer->target = std::string(url);
  if (auto launched = Launch(*transfer); !launched) return launched;
  transfers_.push_back(std::move(transfer));
  return {};
}

std::expected<void, RequestError> HttpTransfers::Launch(Transfer& transfer) {
  if (transfer.via > 0) {
    if (auto approved = client_.policy_(transfer.target, transfer.via); !approved) {
      return Failure(Stage::kSend, std::move(approved.error()));
    }
  }
  CURL* const easy = transfer.easy.get();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer.deadline - Clock::now());
  Exchange& exchange = transfer.exchange.emplace(ctx_, easy, transfer.reader, transfer.buffer);
  CURLcode set = CURLE_OK;
  auto option = [&](CURLoption name, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(easy, name, value);
  };
  option(CURLOPT_URL, transfer.target.c_str());
  option(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left.count())));
  option(CURLOPT_HEADERDATA, &exchange);
  option(CURLOPT_WRITEDATA, &exchange);
  if (set != CURLE_OK) return Failure(Stage::kBuild, Error(curl_easy_strerror(set)));
  transfer.error_text[0] = '\0';
  if (const CURLMcode added = curl_multi_add_handle(connections_->multi.get(), easy); added != CURLM_OK) {
    return Failure(Stage::kBuild, Error(curl_multi_strerror(added)));
  }
  transfer.added = true;
  transfer.began = Clock::now();
  return {};
}

void HttpTransfers::Finish(std::size_t at, std::expected<void, RequestError> result) {
  Transfer& transfer = *transfers_[at];
  if (transfer.added) (void)curl_multi_remove_handle(connections_->multi.get(), transfer.easy.get());
  transfer.added = false;
  const std::size_t tag = transfer.tag;
  transfers_.erase(transfers_.begin() + static_cast<std::ptrdiff_t>(at));
  ended_.push_back(Ended{tag, std::move(result)});
}

HttpTransfers::Ended HttpTransfers::Next() {
  CURLM* const multi = connections_->multi.get();
  while (ended_.empty()) {
    if (auto ended = ctx_.Err()) transfers_.front()->exchange->End(std::move(*ended));
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi, &running);
    // Which requests libcurl ended, and how.
    std::vector<std::pair<CURL*, CURLcode>> done;
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) done.emplace_back(message->easy_handle, message->data.result);
    }
    for (std::size_t at = 0; at < transfers_.size();) {
      Transfer& transfer = *transfers_[at];
      Exchange& exchange = *transfer.exchange;
      if (performed != CURLM_OK) exchange.End(Error(curl_multi_strerror(performed)));
      const auto ended = std::ranges::find(done, transfer.easy.get(), &std::pair<CURL*, CURLcode>::first);
      if (!exchange.Stopped() && ended == done.end()) {
        ++at;
        continue;
      }
      auto result = exchange.Result(ended != done.end() ? ended->second : CURLE_OK, transfer.error_text);
      if (client_.observer_) {
        client_.observer_(RequestSummary{
            .url = transfer.target,
            .range = transfer.range,
            .status = exchange.status(),
            .bytes = exchange.bytes(),
            .took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - transfer.began),
            .error = result ? nullptr : &result.error().error,
        });
      }
      if (!exchange.redirect()) {
        Finish(at, std::move(result));
        continue;
      }
      // libcurl starts a handle again only once it is added anew.
      (void)curl_multi_remove_handle(multi, transfer.easy.get());
      transfer.added = false;
      transfer.target = releases::ResolveReference(transfer.target, *exchange.redirect());
      ++transfer.via;
      if (auto launched = Launch(transfer); !launched) {
        Finish(at, std::move(launched));
        continue;
      }
      ++at;
    }
    if (!ended_.empty()) break;
    if (const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr); polled != CURLM_OK) {
      transfers_.front()->exchange->End(Error(curl_multi_strerror(polled)));
    }
  }
  Ended ended = std::move(ended_.front());
  ended_.pop_front();
  return ended;
}

}  // namespace updater
