#ifndef UPDATER_TESTS_SUPPORT_HTTPS_SERVER_H_
#define UPDATER_TESTS_SUPPORT_HTTPS_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace updater::testing {

// What the server certificate of a TestPki says.
struct ServerCertificate {
  std::string names = "IP:127.0.0.1,DNS:localhost";  // its subjectAltName
  std::chrono::seconds valid_from{-3600};            // from now
  std::chrono::seconds valid_until{86400};           // from now
};

// A certificate authority made at run time and a server certificate it
// signed (by default for 127.0.0.1 and localhost, valid from an hour ago for
// a day), as PEM files in a private temporary directory that goes away with
// the object. Nothing secret is kept anywhere else.
class TestPki {
 public:
  explicit TestPki(const ServerCertificate& server = {});
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // One per test process: every server of the process presents a certificate of this CA.
  static const TestPki& Shared();

  const std::filesystem::path& ca_bundle() const { return ca_bundle_; }
  const std::filesystem::path& certificate() const { return certificate_; }
  const std::filesystem::path& private_key() const { return private_key_; }

 private:
  TempDir dir_;
  std::filesystem::path ca_bundle_;
  std::filesystem::path certificate_;
  std::filesystem::path private_key_;
};

// What the server answers to a GET of one path.
struct Reply {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  // Content-Length to declare whatever the body's real size; the connection
  // is cut after a body shorter than that, a longer one is sent whole.
  std::optional<std::int64_t> declared_length{};
  bool chunked = false;                  // no length declared: chunked transfer coding
  std::chrono::milliseconds delay{};     // wait before the headers
  std::size_t piece = 0;                 // send the body in pieces of this size (0: at once)
  std::chrono::milliseconds pause{};     // before each piece
  bool endless = false;                  // after the body, pieces of zeros until the client leaves
  std::function<void()> before_piece{};  // called on the server's thread before each piece is sent
  // A request for "bytes=<from>-" or "bytes=<from>-<last>" of the body gets
  // 206, its Content-Range and that part of the body. Without it every
  // request gets the reply as it stands.
  bool ranges = false;
  // Changes the answer to a range, its part of the body (which begins at
  // byte `first`) and its Content-Range, before it is sent: a server that
  // answers ranges wrongly.
  std::function<void(std::size_t first, std::string& part, std::string& content_range)> tamper_range{};
  // When set, a request with a Range header gets this reply instead (a host
  // that answers ranges its own way); one without gets the reply as it stands.
  std::shared_ptr<const Reply> range_reply{};

  static Reply Ok(std::string body) { return Reply{.body = std::move(body)}; }
  // A static file: the body, and any part of it asked for.
  static Reply File(std::string body) { return Reply{.body = std::move(body), .ranges = true}; }
  static Reply Status(int status) { return Reply{.status = status}; }
  static Reply Redirect(std::string location, int status = 302) {
    return Reply{.status = status, .headers = {{"Location", std::move(location)}}};
  }
};

// Keeps a transfer under way for as long as a test needs: as a Reply's
// before_piece, Hook() holds the body back before its piece number `piece`
// (1 is the first) until Open() is called or the gate goes away. A run that
// must end by itself (a cancellation) then cannot end by finishing first.
class PieceGate {
 public:
  explicit PieceGate(int piece);
  ~PieceGate() { Open(); }
  PieceGate(const PieceGate&) = delete;
  PieceGate& operator=(const PieceGate&) = delete;

  std::function<void()> Hook() const;
  void Open();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// An HTTPS server on a loopback address (127.0.0.1 unless told) and a free
// port, presenting the server certificate of `pki`: by default that of
// TestPki::Shared(), which names only 127.0.0.1 and localhost. Each path answers with the Reply routed to it,
// every other path with 404. Requests are counted per path. Stops when destroyed.
class HttpsServer {
 public:
  explicit HttpsServer(std::string address = "127.0.0.1", const TestPki& pki = TestPki::Shared());
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const;
  // "https://<address>:<port>", the gateway origin for this server.
  std::string origin() const;
  // The origin followed by `path`.
  std::string url(std::string_view path) const;
  // The CA bundle a client needs to trust this server.
  const std::filesystem::path& ca_bundle() const;

  // Answers GET `path` (without query) with `reply` from now on.
  void Route(const std::string& path, Reply reply);
  // GETs of `path` so far, or of all paths.
  int Requests(std::string_view path) const;
  int Requests() const;
  // The connections that made requests so far, told apart by the client's port.
  int Connections() const;
  // The header names of the latest request, in lower case and sorted.
  std::vector<std::string> LastHeaderNames() const;
  // The Range header of every request of `path` so far, in order ("" for none).
  std::vector<std::string> Ranges(std::string_view path) const;
  // Body bytes sent for `path` so far.
  std::int64_t BytesSent(std::string_view path) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace updater::testing

#endif  // UPDATER_TESTS_SUPPORT_HTTPS_SERVER_H_
