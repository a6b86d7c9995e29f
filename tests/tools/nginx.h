#ifndef UPDATER_TESTS_TOOLS_NGINX_H_
#define UPDATER_TESTS_TOOLS_NGINX_H_

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/nginx.h"
#include "tests/tools/release_fixture.h"
#include "tools/release/certificate.h"

namespace updater::tool {

using updater::testing::kNginx;

// nginx serving `tree` with development certificates.
class Nginx : public updater::testing::Nginx {
 public:
  Nginx(const fs::path& tree, const DevelopmentCertificates& certificates, const fs::path& runtime)
      : updater::testing::Nginx(tree, certificates.certificate, certificates.key, runtime) {}

  // Waits until nginx answers over TLS, at most 20 seconds.
  bool WaitUntilServing(const fs::path& ca) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Get(url("/"), ca).status == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
};

}  // namespace updater::tool

#endif  // UPDATER_TESTS_TOOLS_NGINX_H_
