#ifndef UPDATER_TOOLS_RELEASE_SERVE_H_
#define UPDATER_TOOLS_RELEASE_SERVE_H_

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace updater::tool {

struct ServeOptions {
  std::filesystem::path tree;
  std::string address = "127.0.0.1:0";  // HOST:PORT; port 0 takes any free port
  std::filesystem::path certificate;    // PEM server certificate and key; both or neither
  std::filesystem::path key;
};

// A read-only HTTPS server of a static release tree, for development and
// tests; production serves the same tree from any static host. It answers
// GET and HEAD of regular files under the tree and 404 to everything else:
// no directory listings, no "..", no names that begin with "." (publish's
// unfinished writes), and no links followed.
class ReleaseServer {
 public:
  // Binds and starts serving on a thread of its own.
  [[nodiscard]] static std::expected<std::unique_ptr<ReleaseServer>, Error> Start(const ServeOptions& options);
  virtual ~ReleaseServer() = default;

  // The port bound, and "https://HOST:PORT", the updater's gateway for this server.
  virtual int port() const = 0;
  virtual std::string url() const = 0;
  // Stops serving and waits for the server's thread. Idempotent.
  virtual void Stop() = 0;
};

}  // namespace updater::tool

#endif  // UPDATER_TOOLS_RELEASE_SERVE_H_
