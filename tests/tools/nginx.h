#ifndef UPDATER_TESTS_TOOLS_NGINX_H_
#define UPDATER_TESTS_TOOLS_NGINX_H_

#include <filesystem>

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
};

}  // namespace updater::tool

#endif  // UPDATER_TESTS_TOOLS_NGINX_H_
