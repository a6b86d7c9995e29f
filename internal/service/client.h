#ifndef UPDATER_INTERNAL_SERVICE_CLIENT_H_
#define UPDATER_INTERNAL_SERVICE_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace updater {

// Settings of the HTTP client for the release service; absent means the default.
struct Client {
  std::filesystem::path ca_bundle;  // trust these CAs instead of the system's (empty: system store)
  // Covers the whole request: connection, every redirect and the body.
  std::chrono::milliseconds timeout = std::chrono::minutes(30);
};

// The release service contract.
inline constexpr std::string_view kManifestPath = "/api/v1/releases/beta/";
inline constexpr std::int64_t kManifestLimit = 65536;
inline constexpr std::chrono::seconds kManifestTimeout{15};
inline constexpr int kMaxRedirects = 3;
// One read of a response body hands over at most this many bytes.
inline constexpr std::size_t kReadChunk = 65536;

inline constexpr const char* kUnapprovedOrigin = "unapproved release origin";
inline constexpr const char* kUnapprovedRedirect = "unapproved release redirect";
inline constexpr const char* kServiceUnavailable = "update service unavailable; try again";
inline constexpr const char* kResponseTooLarge = "response exceeds update limit";

// Decides, before a redirect is followed, whether it may be: `url` is the
// request about to be made, `via` the number of requests already made in
// the chain (1 at the first redirect). An error refuses the redirect.
using RedirectPolicy = std::function<Status(std::string_view url, int via)>;

// The final response of a request, once its headers are complete.
struct Response {
  int status = 0;
  std::int64_t content_length = -1;  // -1 when the response declares none
  std::string content_range{};       // the Content-Range value, trimmed; empty when there is none
};

// A part of a resource to ask for: bytes `first` to `last`, both included,
// or from `first` to the end when `last` is absent. Sent as one Range header.
struct ByteRange {
  std::int64_t first = 0;
  std::optional<std::int64_t> last{};
};

// Takes in the response of one request, on the caller's thread. An error from
// either call ends the request at once; the body is not read any further.
class ResponseReader {
 public:
  virtual ~ResponseReader() = default;
  [[nodiscard]] virtual Status Begin(const Response& response) = 0;
  // One read of the body: 1 to kReadChunk bytes, whatever arrived by now.
  [[nodiscard]] virtual Status Read(std::span<const std::byte> data) = 0;
};

// Why a request failed, and how far it had come: callers replace the errors
// of building and sending with their own messages and pass the rest on.
struct RequestError {
  enum class Stage {
    kBuild,    // the request could not be set up
    kSend,     // no response yet: connection, TLS, time-out, cancellation, refused redirect
    kReceive,  // the final response arrived: reading its body, or the reader's own error
  };
  Stage stage;
  Error error;
};

// What one request of a chain came to, for the run's log.
struct RequestSummary {
  std::string_view url;
  std::optional<ByteRange> range;
  int status = 0;          // the last response's status; 0 when none arrived
  std::int64_t bytes = 0;  // body bytes taken in
  std::chrono::milliseconds took{};
  const Error* error = nullptr;  // why it failed, when it did
};
// Told of every request made, a redirect's too, once it has ended.
using RequestObserver = std::function<void(const RequestSummary&)>;

// An HTTPS client for one request (libcurl with OpenSSL). It follows
// redirects itself, so the policy sees every target before it is requested,
// binds the request to a context (a cancellation ends it within one read or
// one poll interval), and applies one time-out to the whole chain of
// requests and the body. TLS is verified against the system trust store, or
// against the bundle named by the settings or by SSL_CERT_FILE. It sets no
// request header of its own beyond the Range a caller asks for.
class HttpClient {
 public:
  HttpClient(updater::Client settings, RedirectPolicy policy, RequestObserver observer = {});

  // GETs `url` (only `range` of it, when given: the same Range goes with
  // every request of a redirect chain), hands the final response to `reader`
  // and returns once the body has ended, or why it failed. Whether the
  // answer is the part asked for is the reader's to judge.
  [[nodiscard]] std::expected<void, RequestError> Get(const Context& ctx, std::string_view url, ResponseReader& reader,
                                                      std::optional<ByteRange> range = std::nullopt) const;

 private:
  friend class HttpTransfers;
  updater::Client settings_;
  RedirectPolicy policy_;
  RequestObserver observer_;
  // Connections left open by one request serve the next ones to the same
  // host, TLS sessions too: a fetch of many ranges pays one handshake.
  // Copies of the client share them.
  struct Connections;
  std::shared_ptr<Connections> connections_;
};

// Several GETs of one client under way at once, each what Get makes of its
// request (its own reader, redirects judged by the policy, its own time-out,
// told to the observer), over the client's kept-alive connections: side by
// side on one connection where the host speaks HTTP/2, on one connection
// each otherwise. The transfers move only inside Next(), on the caller's
// thread; those still running when the object goes are ended.
class HttpTransfers {
 public:
  HttpTransfers(const HttpClient& client, const Context& ctx);
  ~HttpTransfers();
  HttpTransfers(const HttpTransfers&) = delete;
  HttpTransfers& operator=(const HttpTransfers&) = delete;

  // Starts a GET of `url` (only `range` of it, when given) into `reader`,
  // which must outlive it; `tag` names it when it ends.
  [[nodiscard]] std::expected<void, RequestError> Start(std::size_t tag, std::string_view url, ResponseReader& reader,
                                                        std::optional<ByteRange> range = std::nullopt);

  struct Ended {
    std::size_t tag;
    std::expected<void, RequestError> result;
  };
  // Moves the transfers on until one has ended, and says which and how. A
  // cancellation of the context ends them one by one with its error. Only
  // while running() > 0.
  [[nodiscard]] Ended Next();

  // The transfers started and not yet told by Next.
  std::size_t running() const { return transfers_.size() + ended_.size(); }

 private:
  struct Transfer;
  // Sends the transfer's request to its target, once the policy allows it.
  [[nodiscard]] std::expected<void, RequestError> Launch(Transfer& transfer);
  // Ends the transfer with `result`: it is told to the observer and queued for Next.
  void Finish(std::size_t at, std::expected<void, RequestError> result);

  const HttpClient& client_;
  Context ctx_;
  std::shared_ptr<HttpClient::Connections> connections_;
  std::vector<std::unique_ptr<Transfer>> transfers_;
  std::deque<Ended> ended_;
};

}  // namespace updater

#endif  // UPDATER_INTERNAL_SERVICE_CLIENT_H_
