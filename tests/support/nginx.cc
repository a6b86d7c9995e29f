/*
 * Runs a real nginx as a child process for the life of an Nginx object. The constructor picks a
 * port, fills in the placeholders of the repository's configuration, writes the result to the
 * runtime directory and starts nginx on it. It does not wait for the server, so call
 * WaitUntilServing before the first request. The log and the request list are read afresh from the
 * runtime directory on each call, and the destructor ends the process.
 */
#include "tests/support/nginx.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

namespace updater::testing {
namespace {

namespace fs = std::filesystem;

// The search goes on behind the inserted text, so `to` may contain `from`: "http {" is replaced by
// a text that begins with "http {" and would otherwise be found again for ever. `from` must not be
// empty.
void ReplaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A loopback port that nobody listens on right now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  // The port in `address` is still 0, which makes the kernel choose a free one; getsockname then
  // tells which. If either call fails the result stays -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool Connects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

Nginx::Nginx(const fs::path& tree, const fs::path& certificate, const fs::path& key, const fs::path& runtime,
             NginxOptions options)
    : runtime_(runtime), port_(options.port != 0 ? options.port : FreePort()) {
  fs::create_directories(runtime_);
  std::string conf = ReadFile(fs::path(UPDATER_SOURCE_DIR) / "tools/release/nginx.conf");
  ReplaceAll(conf, "@LISTEN@", "127.0.0.1:" + std::to_string(port_));
  ReplaceAll(conf, "@ROOT@", tree.string());
  // The closing @ is part of the placeholder, so this leaves @CERTIFICATE_KEY@ untouched.
  ReplaceAll(conf, "@CERTIFICATE@", certificate.string());
  ReplaceAll(conf, "@CERTIFICATE_KEY@", key.string());
  ReplaceAll(conf, "@RUNTIME@", runtime_.string());
  if (options.bytes_per_second > 0) {
    ReplaceAll(conf, "http {", "http {\n  limit_rate " + std::to_string(options.bytes_per_second) + ";");
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // nginx starts and reads it.
  std::ofstream(runtime_ / "nginx.conf", std::ios::binary) << conf;
  // "daemon off;" keeps the master in the process spawned here, whose pid the destructor signals.
  child_.emplace(ChildProcess::Spawn(kNginx, {kNginx, "-p", runtime_.string(), "-e", (runtime_ / "error.log").string(),
                                              "-c", (runtime_ / "nginx.conf").string(), "-g", "daemon off;"}));
}

Nginx::~Nginx() {
  // The master ends its workers on a terminate request; a kill would orphan them.
  ::kill(static_cast<pid_t>(child_->pid()), SIGTERM);
  // Returns once the master has ended, so the caller can then remove the runtime directory.
  child_->Wait();
}

// The master listens before it starts its worker, and the worker takes
// what waits in the queue, so a connection taken means answers follow.
bool Nginx::WaitUntilServing() const {
  return WaitFor([&] { return Connects(port_); });
}

std::string Nginx::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string Nginx::log() const { return ReadFile(runtime_ / "error.log"); }

// Lines in the combined format: ... "GET /path HTTP/1.1" <status> <body bytes> "<referer>" "<agent>".
std::vector<Nginx::Request> Nginx::requests() const {
  std::vector<Request> requests;
  std::istringstream lines(ReadFile(runtime_ / "access.log"));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t request_start = line.find('"');
    // The request ends at a quote followed by a space. From ... "GET /a?b HTTP/1.1" 200 12 "-" "x"
    // the status is 200, the body bytes 12 and the target /a?b, query included.
    const std::size_t request_end = line.find("\" ", request_start + 1);
    if (request_start == std::string::npos || request_end == std::string::npos) continue;
    Request request;
    std::istringstream fields(line.substr(request_end + 2));
    // A line without both numbers is passed over, not reported as a request with zeros.
    if (!(fields >> request.status >> request.body_bytes)) continue;
    std::istringstream words(line.substr(request_start + 1, request_end - request_start - 1));
    std::string method;
    words >> method >> request.target;
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace updater::testing
