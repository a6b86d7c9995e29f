// The release service as the updater uses it: the origin policy, the client
// for one request and the bounded manifest request.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "internal/releases/url.h"
#include "internal/service/client.h"
#include "internal/service/service.h"

namespace updater {

using Stage = RequestError::Stage;

// The origin policy: https, the gateway's host part byte for byte, no user
// information, no fragment. The path and query are not looked at.
bool ReleaseService::allowed(const releases::Url& url) const {
  const auto gateway = releases::ParseUrl(Gateway);
  return gateway && url.scheme == "https" && url.host == gateway->host && !url.has_userinfo && url.fragment.empty();
}

HttpClient ReleaseService::client() const {
  // The policy keeps its own copy of the service: the client may outlive this one.
  return HttpClient(
      Client.value_or(updater::Client{}),
      [service = *this](std::string_view url, int via) -> Status {
        const auto parsed = releases::ParseUrl(url);
        if (via > kMaxRedirects || !parsed || !service.allowed(*parsed)) return Fail(kUnapprovedRedirect);
        return {};
      },
      Observer);
}

namespace {

// Keeps the body in memory, but never more than limit + 1 bytes of it.
class BoundedBody final : public ResponseReader {
 public:
  explicit BoundedBody(std::int64_t limit) : limit_(limit) {}

  Status Begin(const Response& response) override {
    if (response.status != 200) return Fail(kServiceUnavailable);
    return {};
  }

  Status Read(std::span<const std::byte> data) override {
    const std::size_t room = limit_ < 0 ? 0 : static_cast<std::uint64_t>(limit_) + 1 - bytes_.size();
    bytes_.append(reinterpret_cast<const char*>(data.data()), std::min(room, data.size()));
    return Check();
  }

  Status Check() const {
    if (static_cast<std::int64_t>(bytes_.size()) > limit_) return Fail(kResponseTooLarge);
    return {};
  }

  std::string Take() && { return std::move(bytes_); }

 private:
  std::int64_t limit_;
  std::string bytes_;
};

}  // namespace

std::expected<std::string, Error> ReleaseService::fetch(const Context& ctx, std::string_view url,
                                                        std::int64_t limit) const {
  const auto parsed = releases::ParseUrl(url);
  if (!parsed || !allowed(*parsed)) return Fail(kUnapprovedOrigin);
  BoundedBody body(limit);
  if (auto got = client().Get(ctx, url, body); !got) {
    if (got.error().stage == Stage::kSend) return Fail(kServiceUnavailable);
    return Fail(std::move(got.error().error));
  }
  if (auto within = body.Check(); !within) return Fail(std::move(within.error()));
  return std::move(body).Take();
}

}  // namespace updater
