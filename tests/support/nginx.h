// nginx from the distribution serving a release tree with the repository's
// configuration, for the tests and benchmarks of the static hosting.
#ifndef UPDATER_TESTS_SUPPORT_NGINX_H_
#define UPDATER_TESTS_SUPPORT_NGINX_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"

namespace updater::testing {

inline constexpr const char* kNginx = "/usr/sbin/nginx";

// nginx in the foreground on 127.0.0.1 with tools/release/nginx.conf, serving
// `tree` with `certificate` and its `key`; its pid file, logs and temporary
// files are in `runtime`. Stopped when destroyed.
struct NginxOptions {
  int port = 0;                       // 0: any free loopback port
  std::int64_t bytes_per_second = 0;  // above 0: every answer at most this fast, as a slower link
};

class Nginx {
 public:
  Nginx(const std::filesystem::path& tree, const std::filesystem::path& certificate, const std::filesystem::path& key,
        const std::filesystem::path& runtime, NginxOptions options = {});
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // The address of `path` on this server.
  std::string url(std::string_view path = "") const;
  int port() const { return port_; }
  // Waits until nginx takes connections; false if it does not.
  bool WaitUntilServing() const;
  // What nginx wrote to its error log so far.
  std::string log() const;

  // One request of the access log: its target, status and the body bytes it sent.
  struct Request {
    std::string target;
    int status = 0;
    std::int64_t body_bytes = 0;
  };
  // The requests answered so far, in the order of the access log.
  std::vector<Request> requests() const;

 private:
  std::filesystem::path runtime_;
  int port_;
  std::optional<testing::ChildProcess> child_;
};

}  // namespace updater::testing

#endif  // UPDATER_TESTS_SUPPORT_NGINX_H_
