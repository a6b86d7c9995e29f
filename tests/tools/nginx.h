#ifndef UPDATER_TESTS_TOOLS_NGINX_H_
#define UPDATER_TESTS_TOOLS_NGINX_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/tools/release_fixture.h"
#include "tools/release/certificate.h"

namespace updater::tool::testing {

inline constexpr const char* kNginx = "/usr/sbin/nginx";

// A loopback port that nobody listens on right now.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

inline void ReplaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// nginx in the foreground on 127.0.0.1 with the repository's configuration,
// its pid file, logs and temporary files in `runtime`. Stopped when destroyed.
class Nginx {
 public:
  Nginx(const fs::path& tree, const DevelopmentCertificates& certificates, const fs::path& runtime)
      : runtime_(runtime), port_(FreePort()) {
    fs::create_directories(runtime_);
    std::string conf = ReadText(fs::path(UPDATER_SOURCE_DIR) / "tools/release/nginx.conf");
    ReplaceAll(conf, "@LISTEN@", "127.0.0.1:" + std::to_string(port_));
    ReplaceAll(conf, "@ROOT@", tree.string());
    ReplaceAll(conf, "@CERTIFICATE@", certificates.certificate.string());
    ReplaceAll(conf, "@CERTIFICATE_KEY@", certificates.key.string());
    ReplaceAll(conf, "@RUNTIME@", runtime_.string());
    WriteText(runtime_ / "nginx.conf", conf);
    const std::string prefix = runtime_.string(), error_log = (runtime_ / "error.log").string(),
                      conf_path = (runtime_ / "nginx.conf").string();
    child_.emplace(test::ChildProcess::Start([&] {
      const char* argv[] = {kNginx, "-p", prefix.c_str(), "-e", error_log.c_str(), "-c", conf_path.c_str(),
                            "-g", "daemon off;", nullptr};
      ::execv(kNginx, const_cast<char* const*>(argv));
      return 127;
    }));
  }
  ~Nginx() {
    // The master ends its workers on a terminate request; a kill would orphan them.
    ::kill(static_cast<pid_t>(child_->pid()), SIGTERM);
    child_->Wait();
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return ReadText(runtime_ / "error.log"); }

  // Waits until nginx answers over TLS, at most 20 seconds.
  bool WaitUntilServing(const fs::path& ca) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Get(url() + "/", ca).status == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  fs::path runtime_;
  int port_;
  std::optional<test::ChildProcess> child_;
};

}  // namespace updater::tool::testing

#endif  // UPDATER_TESTS_TOOLS_NGINX_H_
