#include "tools/release/serve.h"

#include <httplib.h>  // built with OpenSSL support (CPPHTTPLIB_OPENSSL_SUPPORT from pkg-config)

#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/releases/safe_path.h"

namespace updater::tool {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSendChunk = 1 << 16;

struct Address {
  std::string host;
  int port = 0;
};

// "HOST:PORT", "[V6]:PORT".
std::optional<Address> ParseAddress(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  Address address{.host = std::string(host)};
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), address.port);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || address.port < 0 ||
      address.port > 65535 || address.host.empty()) {
    return std::nullopt;
  }
  return address;
}

// The regular file of `tree` that `request_path` names, if any. Every element
// is looked at without following links, so nothing outside the tree is reachable.
std::optional<fs::path> Resolve(const fs::path& tree, std::string_view request_path) {
  if (!request_path.starts_with('/')) return std::nullopt;
  request_path.remove_prefix(1);
  if (!releases::SafePath(request_path)) return std::nullopt;
  fs::path path = tree;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = request_path.find('/', start);
    const std::string_view element = request_path.substr(start, slash - start);
    if (element.starts_with('.')) return std::nullopt;
    path /= std::string(element);
    auto info = platform::Stat(path, platform::FollowLinks::kNo);
    if (!info) return std::nullopt;
    if (slash == std::string_view::npos) {
      if (info->type != platform::FileType::kRegular) return std::nullopt;
      return path;
    }
    if (info->type != platform::FileType::kDirectory) return std::nullopt;
    start = slash + 1;
  }
}

class HttpsReleaseServer final : public ReleaseServer {
 public:
  HttpsReleaseServer(fs::path tree, const ServeOptions& options)
      : tree_(std::move(tree)),
        server_(platform::PathText(options.certificate).c_str(), platform::PathText(options.key).c_str()) {}
  ~HttpsReleaseServer() override { Stop(); }

  Status Listen(const Address& address) {
    if (!server_.is_valid()) return Fail("cannot load the server certificate or key");
    // Headers and body go out in separate writes: held back for the client's
    // delayed acknowledgement, every small answer waited some 40 ms.
    server_.set_tcp_nodelay(true);
    server_.Get(".*",
                [this](const httplib::Request& request, httplib::Response& response) { Answer(request, response); });
    if (address.port == 0) {
      port_ = server_.bind_to_any_port(address.host.c_str());
    } else {
      port_ = server_.bind_to_port(address.host.c_str(), address.port) ? address.port : -1;
    }
    if (port_ < 0) return Fail("cannot listen on " + address.host + ":" + std::to_string(address.port));
    host_ = address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      listening_ended_ = true;
    });
    return {};
  }

  int port() const override { return port_; }
  std::string url() const override { return "https://" + host_ + ":" + std::to_string(port_); }

  void Stop() override {
    if (!thread_.joinable()) return;
    // stop() does nothing to a server whose loop has not begun yet, and the
    // loop would then never end: wait until it runs (or has given up).
    while (!server_.is_running() && !listening_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }

 private:
  void Answer(const httplib::Request& request, httplib::Response& response) const {
    const std::optional<fs::path> file = Resolve(tree_, request.path);
    if (!file) {
      response.status = 404;
      return;
    }
    auto info = platform::Stat(*file, platform::FollowLinks::kNo);
    auto stream = std::make_shared<std::ifstream>(*file, std::ios::binary);
    if (!info || !*stream) {
      response.status = 404;
      return;
    }
    // An envelope changes with every release; an archive never does (its
    // name carries its hash).
    const bool archive = request.path.ends_with(".zip");
    response.set_header("Cache-Control", archive ? "public, max-age=31536000, immutable" : "no-cache");
    response.set_content_provider(static_cast<std::size_t>(info->size), "application/octet-stream",
                                  [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    char buffer[kSendChunk];
                                    stream->clear();
                                    stream->seekg(static_cast<std::streamoff>(offset));
                                    stream->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof buffer)));
                                    const std::streamsize got = stream->gcount();
                                    if (got <= 0) return false;
                                    return sink.write(buffer, static_cast<std::size_t>(got));
                                  });
  }

  fs::path tree_;
  httplib::SSLServer server_;
  std::thread thread_;
  std::atomic<bool> listening_ended_ = false;
  int port_ = -1;
  std::string host_;
};

}  // namespace

std::expected<std::unique_ptr<ReleaseServer>, Error> ReleaseServer::Start(const ServeOptions& options) {
  auto tree = platform::Stat(options.tree, platform::FollowLinks::kYes);
  if (!tree) return Fail(tree.error());
  if (tree->type != platform::FileType::kDirectory) return Fail(platform::PathText(options.tree) + ": not a directory");
  const std::optional<Address> address = ParseAddress(options.address);
  if (!address) return Fail("invalid address \"" + options.address + "\" (HOST:PORT)");
  auto server = std::make_unique<HttpsReleaseServer>(options.tree, options);
  if (auto listening = server->Listen(*address); !listening) return Fail(listening.error());
  return server;
}

}  // namespace updater::tool
