#ifndef UPDATER_INTERNAL_SERVICE_SERVICE_H_
#define UPDATER_INTERNAL_SERVICE_SERVICE_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/releases/manifest.h"
#include "internal/releases/url.h"
#include "internal/service/client.h"
#include "internal/service/progress.h"

namespace updater {

class ArchivePart;  // part.h

// The release service at `Gateway` as the updater uses it: the origin
// policy, the client for one request, the bounded manifest request and the
// archive download. It holds no state beyond these fields.
struct ReleaseService {
  std::string Gateway;
  std::optional<updater::Client> Client;
  // Told of every request the service makes (none when empty).
  RequestObserver Observer{};

  // The origin policy: https, the gateway's host, no user information, no fragment.
  bool allowed(const releases::Url& url) const;
  // A fresh client for one request: `Client` or the default, with the redirect policy.
  HttpClient client() const;
  // The body of `url`, of at most `limit` bytes.
  [[nodiscard]] std::expected<std::string, Error> fetch(const Context& ctx, std::string_view url,
                                                        std::int64_t limit) const;
  // Brings the archive to `path`, going on from what `part` keeps; a download
  // that ends early leaves what it received in `part` for the next run.
  [[nodiscard]] Status download(const Context& ctx, ArchivePart& part, const std::filesystem::path& path,
                                const ProgressFunc& progress, const releases::Manifest& manifest) const;
};

}  // namespace updater

#endif  // UPDATER_INTERNAL_SERVICE_SERVICE_H_
