// The static tree needs no server of our own: nginx from the distribution,
// with the documented configuration, serves it to clients.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "tests/tools/release_fixture.h"
#include "tools/release/certificate.h"
#include "tools/release/tree.h"

namespace updater::tool::testing {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

struct Answer {
  long status = 0;
  std::string body;
  std::string error;
};

Answer Get(const std::string& url, const fs::path& ca) {
  Answer answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, n);
    return n;
  });
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) answer.error = curl_easy_strerror(code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);
  return answer;
}

// A loopback port that nobody listens on right now.
int FreePort() {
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

void ReplaceAll(std::string& text, std::string_view from, const std::string& to) {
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

 private:
  fs::path runtime_;
  int port_;
  std::optional<test::ChildProcess> child_;
};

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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Get(nginx_->url() + "/", certificates_.ca).status == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << nginx_->log();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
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
  EXPECT_EQ(envelope.body, ReadText(published->envelope));
  const Answer archive = Fetch("/" + fs::relative(published->archive, tree()).string());
  EXPECT_EQ(archive.status, 200) << archive.error;
  EXPECT_EQ(archive.body, ReadText(published->archive));

  for (const char* path : {"/", "/releases/", "/releases/windows-amd64/", "/api/v1/releases/beta/missing",
                           "/api/v1/releases/beta/.windows-amd64.tmp-1", "/releases/link.zip",
                           "/../secret.txt"}) {
    const Answer answer = Fetch(path);
    EXPECT_TRUE(answer.status == 404 || answer.status == 403 || answer.status == 400)
        << path << ": " << answer.status;
    EXPECT_EQ(answer.body.find("secret"), std::string::npos) << path;
    EXPECT_EQ(answer.body.find("unfinished"), std::string::npos) << path;
  }

  // A later publish is served at once: the envelope is never cached for long.
  auto next = PublishGame(5);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(Fetch("/api/v1/releases/beta/windows-amd64").body, ReadText(next->envelope));
}

}  // namespace
}  // namespace updater::tool::testing
