#include "internal/service/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/scope_guard.h"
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

  // Runs the transfer to its end, to a redirect, or to the first failure.
  [[nodiscard]] std::expected<void, RequestError> Run(CURLM* multi, const char* error_text) {
    if (const CURLMcode added = curl_multi_add_handle(multi, easy_); added != CURLM_OK) {
      return Failure(Stage::kBuild, Error(curl_multi_strerror(added)));
    }
    ScopeGuard detach([&] { (void)curl_multi_remove_handle(multi, easy_); });

    for (;;) {
      if (auto ended = ctx_.Err()) {
        failure_ = RequestError{stage(), std::move(*ended)};
        break;
      }
      int running = 0;
      if (const CURLMcode performed = curl_multi_perform(multi, &running); performed != CURLM_OK) {
        return Failure(stage(), Error(curl_multi_strerror(performed)));
      }
      if (failure_ || redirect_ || !Deliver()) break;
      if (running == 0) return Result(multi, error_text);
      if (const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr); polled != CURLM_OK) {
        return Failure(stage(), Error(curl_multi_strerror(polled)));
      }
    }
    if (failure_) return std::unexpected(std::move(*failure_));
    return {};  // a redirect, for the caller to judge
  }

  // The Location of a redirect response, when the request ended on one.
  const std::optional<std::string>& redirect() const { return redirect_; }
  int status() const { return status_; }
  std::int64_t bytes() const { return bytes_; }

 private:
  Stage stage() const { return answered_ ? Stage::kReceive : Stage::kSend; }

  std::expected<void, RequestError> Result(CURLM* multi, const char* error_text) {
    int queued = 0;
    CURLcode code = CURLE_OK;
    while (const CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) code = message->data.result;
    }
    if (code != CURLE_OK) {
      return Failure(stage(), Error(*error_text != '\0' ? error_text : curl_easy_strerror(code)));
    }
    if (!answered_) return Failure(Stage::kSend, Error("incomplete HTTP response"));
    return {};
  }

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
  CurlMulti multi;  // made by the first request, after libcurl's set-up
};

HttpClient::HttpClient(updater::Client settings, RedirectPolicy policy, RequestObserver observer)
    : settings_(std::move(settings)),
      policy_(std::move(policy)),
      observer_(std::move(observer)),
      connections_(std::make_shared<Connections>()) {}

std::expected<void, RequestError> HttpClient::Get(const Context& ctx, std::string_view url, ResponseReader& reader,
                                                  std::optional<ByteRange> range) const {
  static const CURLcode kInitialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (kInitialised != CURLE_OK) return Failure(Stage::kBuild, Error(curl_easy_strerror(kInitialised)));
  CurlEasy easy(curl_easy_init());
  if (!connections_->multi) connections_->multi = CurlMulti(curl_multi_init());
  CURLM* const multi = connections_->multi.get();
  if (!easy || multi == nullptr) return Failure(Stage::kBuild, Error("cannot create an HTTP request"));

  // The settings' bundle, else SSL_CERT_FILE, else libcurl's default: the system trust store.
  std::string bundle = platform::PathText(settings_.ca_bundle);
  if (bundle.empty()) bundle = platform::GetEnvironment("SSL_CERT_FILE").value_or("");

  char error_text[CURL_ERROR_SIZE] = {};
  CURLcode set = CURLE_OK;
  auto option = [&](CURLoption name, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(easy.get(), name, value);
  };
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_ERRORBUFFER, error_text);
  option(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is not the response
  option(CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  option(CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
  if (!bundle.empty()) {
    option(CURLOPT_CAINFO, bundle.c_str());
    // Only the bundle: clear the TLS library's default CA directory. Schannel
    // has none and refuses the option as not built in, which leaves the same.
    if (set == CURLE_OK) {
      const CURLcode cleared = curl_easy_setopt(easy.get(), CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      if (cleared != CURLE_NOT_BUILT_IN) set = cleared;
    }
  }
  // libcurl sends it as "Range: bytes=<text>" and keeps it on the handle for
  // every request of the chain; the reader judges what comes back, libcurl does not.
  std::string range_text;
  if (range) {
    range_text = std::to_string(range->first) + "-" + (range->last ? std::to_string(*range->last) : "");
    option(CURLOPT_RANGE, range_text.c_str());
  }
  if (set != CURLE_OK) return Failure(Stage::kBuild, Error(curl_easy_strerror(set)));

  const auto deadline = Clock::now() + settings_.timeout;
  std::vector<std::byte> buffer(kReadChunk);
  std::string target(url);
  for (int via = 0;; ++via) {
    if (via > 0) {
      if (auto approved = policy_(target, via); !approved) {
        return Failure(Stage::kSend, std::move(approved.error()));
      }
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    Exchange exchange(ctx, easy.get(), reader, buffer);
    option(CURLOPT_URL, target.c_str());
    option(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left.count())));
    option(CURLOPT_HEADERDATA, &exchange);
    option(CURLOPT_WRITEDATA, &exchange);
    if (set != CURLE_OK) return Failure(Stage::kBuild, Error(curl_easy_strerror(set)));
    error_text[0] = '\0';

    const auto began = Clock::now();
    auto done = exchange.Run(multi, error_text);
    if (observer_) {
      observer_(RequestSummary{
          .url = target,
          .range = range,
          .status = exchange.status(),
          .bytes = exchange.bytes(),
          .took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began),
          .error = done ? nullptr : &done.error().error,
      });
    }
    if (!exchange.redirect()) return done;
    target = releases::ResolveReference(target, *exchange.redirect());
  }
}

}  // namespace updater
