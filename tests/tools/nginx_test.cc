// The static tree needs no server of our own: nginx from the distribution,
// with the documented configuration, serves it to clients.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "tests/tools/nginx.h"
#include "tests/tools/release_fixture.h"
#include "tools/release/certificate.h"
#include "tools/release/tree.h"

namespace updater::tool {
namespace {

class NginxTest : public ReleaseTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kNginx)) << "nginx is missing: scripts/setup.sh installs it";
    ReleaseTest::SetUp();
    // nginx's workers run as an unprivileged user when the test runs as root.
    fs::permissions(dir(), fs::perms(0755));
    fs::create_directory(dir() / "tls");
    auto certificates = MakeDevelopmentCertificates(dir() / "tls");
    ASSERT_TRUE(certificates) << certificates.error().message();
    certificates_ = *certificates;
  }

  // Starts nginx and waits until it answers.
  void StartNginx() {
    nginx_.emplace(tree(), certificates_, dir() / "nginx");
    ASSERT_TRUE(nginx_->WaitUntilServing()) << nginx_->log();
  }

  Answer Fetch(const std::string& path) const { return Get(nginx_->url() + path, certificates_.ca); }

  DevelopmentCertificates certificates_;
  std::optional<Nginx> nginx_;
};

TEST_F(NginxTest, nginx_with_the_documented_configuration_serves_a_published_tree_and_nothing_else) {
  auto published = PublishGame(4);
  ASSERT_TRUE(published) << published.error().message();
  WriteText(tree() / "api/v1/releases/beta/.windows-amd64.tmp-1", "unfinished");
  WriteText(dir() / "secret.txt", "secret");
  fs::create_symlink(dir() / "secret.txt", tree() / "releases/link.zip");
  StartNginx();

  const Answer envelope = Fetch("/api/v1/releases/beta/windows-amd64");
  EXPECT_EQ(envelope.status, 200) << envelope.error << nginx_->log();
  EXPECT_EQ(envelope.body, ReadFile(published->envelope));
  const Answer archive = Fetch("/" + fs::relative(published->archive, tree()).string());
  EXPECT_EQ(archive.status, 200) << archive.error;
  EXPECT_EQ(archive.body, ReadFile(published->archive));
  // The rest of an archive, for a download that goes on.
  const std::size_t from = archive.body.size() / 3;
  const Answer rest = Get(nginx_->url() + "/" + fs::relative(published->archive, tree()).string(), certificates_.ca,
                          std::to_string(from) + "-");
  EXPECT_EQ(rest.status, 206) << rest.error;
  EXPECT_EQ(rest.content_range, "bytes " + std::to_string(from) + "-" + std::to_string(archive.body.size() - 1) + "/" +
                                    std::to_string(archive.body.size()));
  EXPECT_EQ(rest.body, archive.body.substr(from));

  for (const char* path : {"/", "/releases/", "/releases/windows-amd64/", "/api/v1/releases/beta/missing",
                           "/api/v1/releases/beta/.windows-amd64.tmp-1", "/releases/link.zip", "/../secret.txt"}) {
    const Answer answer = Fetch(path);
    EXPECT_TRUE(answer.status == 404 || answer.status == 403 || answer.status == 400) << path << ": " << answer.status;
    EXPECT_EQ(answer.body.find("secret"), std::string::npos) << path;
    EXPECT_EQ(answer.body.find("unfinished"), std::string::npos) << path;
  }

  // A later publish is served at once: the envelope is never cached for long.
  auto next = PublishGame(5);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(Fetch("/api/v1/releases/beta/windows-amd64").body, ReadFile(next->envelope));
}

}  // namespace
}  // namespace updater::tool
