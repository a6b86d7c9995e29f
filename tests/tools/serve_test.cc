/*
 * Runs the release server against a real published tree and queries it over HTTPS with libcurl.
 * SetUp goes through the whole chain in order: publish a release, make development certificates,
 * then start the server on both. The tests compare the answers with the files on disk, probe paths
 * that must not be served, and start further servers with bad options.
 */
#include "tools/release/serve.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/tools/release_fixture.h"
#include "tools/release/certificate.h"

namespace updater::tool {
namespace {

class ServeTest : public ReleaseTest {
 protected:
  void SetUp() override {
    // Makes the key that PublishGame signs with, so it has to come first.
    ReleaseTest::SetUp();
    auto published = PublishGame(1);
    ASSERT_TRUE(published) << published.error().message();
    published_ = std::move(*published);
    fs::create_directory(dir() / "tls");
    auto certificates = MakeDevelopmentCertificates(dir() / "tls");
    ASSERT_TRUE(certificates) << certificates.error().message();
    certificates_ = *certificates;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The actual port is
    // known from url() only.
    auto server = ReleaseServer::Start(
        {.tree = tree(), .address = "127.0.0.1:0", .certificate = certificates_.certificate, .key = certificates_.key});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  // This member hides the free function of the same name, hence the qualified call.
  Answer Get(const std::string& path) const { return tool::Get(server_->url() + path, certificates_.ca); }
  Answer Get(const std::string& path, std::size_t from) const {
    // An open-ended range: 100 becomes "100-", everything from byte 100 on.
    return tool::Get(server_->url() + path, certificates_.ca, std::to_string(from) + "-");
  }

  Published published_;
  DevelopmentCertificates certificates_;
  std::unique_ptr<ReleaseServer> server_;
};

TEST_F(ServeTest, serves_the_files_of_the_tree_byte_for_byte_over_verified_https) {
  EXPECT_TRUE(server_->url().starts_with("https://127.0.0.1:"));
  EXPECT_EQ(fs::status(certificates_.key).permissions(), fs::perms(0600));
  const Answer envelope = Get("/api/v1/releases/beta/windows-amd64");
  EXPECT_EQ(envelope.status, 200) << envelope.error;
  EXPECT_EQ(envelope.body, ReadFile(published_.envelope));
  const Answer archive = Get("/" + fs::relative(published_.archive, tree()).string());
  EXPECT_EQ(archive.status, 200) << archive.error;
  EXPECT_EQ(archive.body, ReadFile(published_.archive));

  // A client that trusts another authority gets nothing.
  fs::create_directory(dir() / "other");
  auto other = MakeDevelopmentCertificates(dir() / "other");
  ASSERT_TRUE(other);
  // The handshake fails before any HTTP is exchanged, so the check is on the transfer error and
  // not on a status.
  const Answer untrusted = tool::Get(server_->url() + "/api/v1/releases/beta/windows-amd64", other->ca);
  EXPECT_FALSE(untrusted.error.empty());
}

// What the updater asks for when it goes on with a download cut short.
TEST_F(ServeTest, answers_a_range_of_an_archive_with_exactly_the_rest) {
  const std::string archive = ReadFile(published_.archive);
  const std::string path = "/" + fs::relative(published_.archive, tree()).string();
  // A third of the way in, so the range is neither the whole file nor empty.
  const std::size_t from = archive.size() / 3;
  const Answer rest = Get(path, from);
  EXPECT_EQ(rest.status, 206) << rest.error;
  // The last position is inclusive, hence the -1: for 300 bytes and a start at 100 the header
  // reads "bytes 100-299/300".
  EXPECT_EQ(rest.content_range, "bytes " + std::to_string(from) + "-" + std::to_string(archive.size() - 1) + "/" +
                                    std::to_string(archive.size()));
  EXPECT_EQ(rest.body, archive.substr(from));
}

TEST_F(ServeTest, answers_404_to_everything_but_a_regular_file_inside_the_tree) {
  WriteText(dir() / "secret.txt", "secret");
  // Both links lie inside the tree and lead out of it, one to a file and one to the directory
  // holding the secret, so checking the text of the path alone would not stop them.
  fs::create_symlink(dir() / "secret.txt", tree() / "link.txt");
  fs::create_directory_symlink(dir(), tree() / "up");
  WriteText(tree() / "api/v1/releases/beta/.windows-amd64.tmp-1", "unfinished");
  // Besides directories and missing files, the list has dots sent plain and percent-encoded, both
  // links, and a dot file that does exist in the tree. The path with a double slash names the real
  // envelope and is refused all the same.
  for (const char* path :
       {"/", "/api/v1/releases/beta", "/api/v1/releases/beta/", "/api/v1/releases/beta/missing", "/../secret.txt",
        "/api/../../secret.txt", "/link.txt", "/up/secret.txt", "/api/v1/releases/beta/.windows-amd64.tmp-1",
        "/api//v1/releases/beta/windows-amd64", "/%2e%2e/secret.txt"}) {
    const Answer answer = Get(path);
    EXPECT_EQ(answer.status, 404) << path << " " << answer.error;
    // Looks at the body as well, since a 404 status could still carry the file's content.
    EXPECT_EQ(answer.body.find("secret"), std::string::npos) << path;
  }
}

TEST_F(ServeTest, a_bad_address_or_certificate_is_refused) {
  auto address = ReleaseServer::Start(
      {.tree = tree(), .address = "127.0.0.1", .certificate = certificates_.certificate, .key = certificates_.key});
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error().message(), "invalid address \"127.0.0.1\" (HOST:PORT)");
  // The address is valid this time, so the refusal comes from the certificate and key: the key
  // file does not exist.
  auto certificate = ReleaseServer::Start(
      {.tree = tree(), .address = "127.0.0.1:0", .certificate = certificates_.ca, .key = dir() / "missing.pem"});
  ASSERT_FALSE(certificate);
  EXPECT_EQ(certificate.error().message(), "cannot load the server certificate or key");
}

}  // namespace
}  // namespace updater::tool
