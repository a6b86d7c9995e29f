/*
 * Tests how release data is fetched over HTTPS, mostly against real local servers. A URL first has
 * to match the origin of the gateway; the request then runs through the HTTP client, which applies
 * the same kind of check to each redirect, and the body is collected up to a limit. Errors are
 * compared by message, and the servers' request counts prove that a refused target was not
 * contacted. The last part goes below fetch to the client itself, for its own messages, parallel
 * transfers and byte ranges, and then covers certificates, headers and the time-out.
 */
#include "internal/service/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <map>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "internal/releases/url.h"
#include "internal/service/service.h"
#include "tests/support/https_server.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::Reply;

// Sets the gateway alone; a test that needs its own certificate bundle or time-out assigns Client
// afterwards.
ReleaseService GatewayService(std::string gateway) {
  ReleaseService u;
  u.Gateway = std::move(gateway);
  return u;
}

// Text that does not parse counts as not allowed, and the parsed value is read only when there is
// one.
bool Allows(const ReleaseService& u, const char* url) {
  const auto parsed = releases::ParseUrl(url);
  return parsed && u.allowed(*parsed);
}

// The host part is compared as text, port and letter case included, so :443 does not match a
// gateway that leaves the default port out. The scheme may be in capitals because the parser
// lowers it. The whole host must match, so a longer name that merely begins with the gateway's is
// refused.
TEST(OriginPolicy, AcceptsOnlyHttpsOnTheGatewaysExactHostPartWithoutUserOrFragment) {
  const ReleaseService with_port = GatewayService("https://releases.example:8443");
  const ReleaseService without_port = GatewayService("https://releases.example");
  struct Case {
    // A reference, so the services must outlive the table; they are declared before it.
    const ReleaseService& u;
    const char* url;
    bool allowed;
  } cases[] = {
      {with_port, "https://releases.example:8443/a.zip", true},
      {with_port, "HTTPS://releases.example:8443/a.zip", true},
      {with_port, "https://releases.example:8443/any/path?and=query", true},
      {with_port, "https://releases.example:8443/a.zip#", true},
      {with_port, "https://releases.example/a.zip", false},
      {with_port, "https://releases.example:443/a.zip", false},
      {with_port, "https://Releases.example:8443/a.zip", false},
      {with_port, "http://releases.example:8443/a.zip", false},
      {with_port, "https://user@releases.example:8443/a.zip", false},
      {with_port, "https://@releases.example:8443/a.zip", false},
      {with_port, "https://releases.example:8443/a.zip#part", false},
      {without_port, "https://releases.example/a.zip", true},
      {without_port, "https://releases.example:443/a.zip", false},
      {without_port, "https://releases.example.evil/a.zip", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Allows(c.u, c.url), c.allowed) << c.u.Gateway << " judging " << c.url;
  }
}

TEST(OriginPolicy, AGatewayThatDoesNotParseAllowsNothing) {
  // Without a scheme the gateway is no absolute URL, so there is no origin to compare with, and
  // even the same host is refused.
  const ReleaseService u = GatewayService("releases.example");
  EXPECT_FALSE(Allows(u, "https://releases.example/a.zip"));
  const auto fetched = u.fetch(Context::Background(), "https://releases.example/x", kManifestLimit);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), kUnapprovedOrigin);
}

// Gives each test a running server and a service whose gateway is that server. gtest builds a new
// fixture for every test, so routes and request counts start afresh.
class FetchTest : public ::testing::Test {
 protected:
  FetchTest() : u_(GatewayService(server_.origin())) { u_.Client = Client{.ca_bundle = server_.ca_bundle()}; }

  std::expected<std::string, Error> Fetch(const std::string& path, std::int64_t limit = kManifestLimit) {
    return u_.fetch(Context::Background(), server_.url(path), limit);
  }

  // Must stay declared before u_: members are built in this order, and u_ is initialized from the
  // server's origin.
  HttpsServer server_;
  ReleaseService u_;
};

TEST_F(FetchTest, ReturnsTheBodyOfAnOkAnswerUpToAndIncludingTheLimit) {
  const std::string exact(kManifestLimit, 'm');
  server_.Route("/exact", Reply::Ok(exact));
  server_.Route("/empty", Reply::Ok(""));
  // A chunked answer states no length up front, so here the limit can only be applied by counting
  // what arrives.
  server_.Route("/chunked", Reply{.body = exact, .chunked = true, .piece = 1000});

  auto got = Fetch("/exact");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, exact);
  got = Fetch("/empty");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "");
  got = Fetch("/chunked");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, exact);
}

TEST_F(FetchTest, RefusesABodyOneBytePastTheLimitWhateverItDeclares) {
  server_.Route("/declared", Reply::Ok(std::string(kManifestLimit + 1, 'm')));
  server_.Route("/chunked", Reply{.body = std::string(kManifestLimit + 1, 'm'), .chunked = true});
  // This body does not end by itself, so the fetch has to break off once the limit is passed;
  // otherwise the test would hang.
  server_.Route("/endless", Reply{.chunked = true, .piece = 4096, .endless = true});
  server_.Route("/small", Reply::Ok("12345"));
  for (const char* path : {"/declared", "/chunked", "/endless"}) {
    const auto got = Fetch(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message(), kResponseTooLarge) << path;
  }
  // The limit is the caller's argument: five bytes are too many for 4, though far below the
  // manifest limit.
  const auto got = Fetch("/small", 4);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kResponseTooLarge);
}

TEST_F(FetchTest, TreatsEveryStatusButOkAsServiceUnavailable) {
  // The redirect codes come without a Location here, and 206 is refused because fetch did not ask
  // for a part.
  for (int status : {201, 204, 206, 300, 302, 304, 400, 404, 500, 503}) {
    const std::string path = "/status/" + std::to_string(status);
    // By the rules of HTTP, 204 and 304 answers carry no body.
    server_.Route(path, Reply{.status = status, .body = status == 204 || status == 304 ? "" : "no"});
    const auto got = Fetch(path);
    ASSERT_FALSE(got) << status;
    EXPECT_EQ(got.error().message(), kServiceUnavailable) << status;
  }
}

TEST_F(FetchTest, SendsNothingForAUrlOutsideTheOrigin) {
  // With the route in place, a request that slipped through would be answered and counted.
  server_.Route("/m", Reply::Ok("manifest"));
  const std::string port = std::to_string(server_.port());
  for (const std::string& url : {"https://localhost:" + port + "/m", "http://127.0.0.1:" + port + "/m",
                                 "https://u@127.0.0.1:" + port + "/m", server_.url("/m#f"), std::string("not a url")}) {
    const auto got = u_.fetch(Context::Background(), url, kManifestLimit);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().message(), kUnapprovedOrigin) << url;
  }
  EXPECT_EQ(server_.Requests(), 0);
}

TEST_F(FetchTest, FollowsThreeRedirectsOnTheGatewayHostButNotAFourth) {
  server_.Route("/r1", Reply::Redirect(server_.url("/r2"), 301));
  server_.Route("/r2", Reply::Redirect("/r3", 302));  // absolute path
  // Relative to /r3 the reference "m" becomes /m, the end of a chain of exactly three redirects.
  server_.Route("/r3", Reply::Redirect("m", 307));    // relative to /r3
  server_.Route("/m", Reply::Ok("manifest"));
  auto got = Fetch("/r1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "manifest");

  // One more hop in front makes four, so the same chain now fails.
  server_.Route("/r0", Reply::Redirect("/r1", 308));
  got = Fetch("/r0");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kServiceUnavailable);
  // The one request is from the first, successful fetch.
  EXPECT_EQ(server_.Requests("/m"), 1) << "the fourth redirect's target was requested";
}

TEST_F(FetchTest, RefusesRedirectsOffTheOriginWithoutRequestingThem) {
  HttpsServer other_port;
  HttpsServer other_host("127.0.0.2");
  other_port.Route("/m", Reply::Ok("manifest"));
  other_host.Route("/m", Reply::Ok("manifest"));
  const std::string port = std::to_string(server_.port());
  // All three servers offer /m, so a redirect followed by mistake would succeed and show in the
  // counts.
  server_.Route("/m", Reply::Ok("manifest"));
  // Includes a target that inherits the scheme, "//localhost", which must be resolved before it is
  // judged, and one on the right origin that is refused for its fragment alone.
  const std::string targets[] = {
      other_port.url("/m"),
      "https://127.0.0.2:" + port + "/m",
      "https://localhost:" + port + "/m",
      "http://127.0.0.1:" + port + "/m",
      "https://user@127.0.0.1:" + port + "/m",
      "https://@127.0.0.1:" + port + "/m",
      "//localhost:" + port + "/m",
      "/m#fragment",
  };
  for (const std::string& target : targets) {
    // Replaces the route of the turn before.
    server_.Route("/go", Reply::Redirect(target));
    const auto got = Fetch("/go");
    ASSERT_FALSE(got) << target;
    EXPECT_EQ(got.error().message(), kServiceUnavailable) << target;
  }
  EXPECT_EQ(server_.Requests("/m"), 0);
  EXPECT_EQ(other_port.Requests(), 0);
  EXPECT_EQ(other_host.Requests(), 0);
}

TEST_F(FetchTest, ARedirectWithoutATargetIsAFailedAnswer) {
  server_.Route("/nowhere", Reply::Status(302));
  const auto got = Fetch("/nowhere");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kServiceUnavailable);
}

TEST_F(FetchTest, TheRedirectPolicyRefusesWithItsOwnMessageBeforeTheTargetIsRequested) {
  server_.Route("/go", Reply::Redirect("https://localhost:" + std::to_string(server_.port()) + "/m"));
  // Accepts whatever it is given, so a failure must come from the client and not from the reader.
  struct Discard final : ResponseReader {
    Status Begin(const Response&) override { return {}; }
    Status Read(std::span<const std::byte>) override { return {}; }
  } discard;
  // Goes past fetch, which reports a refused redirect as kServiceUnavailable and so hides this
  // message and stage.
  const auto got = u_.client().Get(Context::Background(), server_.url("/go"), discard);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().stage, RequestError::Stage::kSend);
  EXPECT_EQ(got.error().error.message(), kUnapprovedRedirect);
  EXPECT_EQ(server_.Requests("/m"), 0);
}

// Transfers under way together each follow their own chain under the
// policy and end with their own result, named by their tag.
TEST_F(FetchTest, TransfersUnderWayTogetherEachFollowTheirOwnRedirects) {
  server_.Route("/go", Reply::Redirect("/m"));
  server_.Route("/off", Reply::Redirect("https://localhost:" + std::to_string(server_.port()) + "/m"));
  server_.Route("/m", Reply::Ok("manifest"));
  server_.Route("/gone", Reply::Status(404));
  struct Collect final : ResponseReader {
    Status Begin(const Response& response) override {
      status = response.status;
      return {};
    }
    Status Read(std::span<const std::byte> data) override {
      body.append(reinterpret_cast<const char*>(data.data()), data.size());
      return {};
    }
    // Stays 0 unless Begin is called, which tells a transfer that was refused from one that got an
    // answer.
    int status = 0;
    std::string body;
  } readers[4];
  const HttpClient client = u_.client();
  HttpTransfers transfers(client, Context::Background());
  const char* paths[] = {"/go", "/off", "/m", "/gone"};
  // The tag is the index into paths and readers, so each result can be matched to its reader
  // below.
  for (std::size_t k = 0; k < std::size(paths); ++k) ASSERT_TRUE(transfers.Start(k, server_.url(paths[k]), readers[k]));
  // Keyed by tag because transfers may end in another order than they were started.
  std::map<std::size_t, std::string> ended;
  while (transfers.running() > 0) {
    auto next = transfers.Next();
    // An empty text means that the transfer itself succeeded. That includes the 404: at this level
    // a status is handed to the reader and is not an error.
    ended[next.tag] = next.result ? "" : next.result.error().error.message();
  }
  const std::map<std::size_t, std::string> expected = {{0, ""}, {1, kUnapprovedRedirect}, {2, ""}, {3, ""}};
  EXPECT_EQ(ended, expected);
  EXPECT_EQ(readers[0].body, "manifest");
  // The 302 of /off itself did not reach the reader either, or the status would be 302.
  EXPECT_EQ(readers[1].status, 0) << "the refused target was not requested";
  EXPECT_EQ(readers[2].body, "manifest");
  EXPECT_EQ(readers[3].status, 404);
  // Once through /go and once directly; /off adds none.
  EXPECT_EQ(server_.Requests("/m"), 2);
}

TEST_F(FetchTest, AskedForARangeSendsItOnEveryRequestOfTheChainAndPassesOnTheContentRange) {
  server_.Route("/go", Reply::Redirect("/m"));
  server_.Route("/m", Reply::File("0123456789"));
  struct Collect final : ResponseReader {
    Status Begin(const Response& r) override {
      response = r;
      return {};
    }
    Status Read(std::span<const std::byte> data) override {
      body.append(reinterpret_cast<const char*>(data.data()), data.size());
      return {};
    }
    Response response;
    std::string body;
  };
  // Both ends of a range are inclusive, so 2 to 4 is three bytes. Without a last byte it runs to
  // the end, and the server answers 7-9 of 10.
  struct Case {
    ByteRange range;
    std::string body;
    std::string content_range;
  } cases[] = {
      {{.first = 2, .last = 4}, "234", "bytes 2-4/10"},
      {{.first = 7}, "789", "bytes 7-9/10"},
  };
  for (const Case& c : cases) {
    // A new reader for each case, since Read appends to the body.
    Collect collect;
    const auto got = u_.client().Get(Context::Background(), server_.url("/go"), collect, c.range);
    ASSERT_TRUE(got) << got.error().error.message();
    EXPECT_EQ(collect.response.status, 206);
    EXPECT_EQ(collect.response.content_range, c.content_range);
    EXPECT_EQ(collect.body, c.body);
  }
  // Without a range the answer is whole and names no part.
  Collect whole;
  ASSERT_TRUE(u_.client().Get(Context::Background(), server_.url("/m"), whole));
  EXPECT_EQ(whole.response.status, 200);
  EXPECT_EQ(whole.response.content_range, "");
  EXPECT_EQ(whole.body, "0123456789");
}

TEST_F(FetchTest, VerifiesTheServerHostName) {
  HttpsServer misnamed("127.0.0.2");  // its certificate names 127.0.0.1 and localhost only
  misnamed.Route("/m", Reply::Ok("manifest"));
  // The gateway is the misnamed server itself, so the origin check passes, and its own bundle is
  // used, so the issuer is accepted; what is left to refuse is the name.
  ReleaseService u = GatewayService(misnamed.origin());
  u.Client = Client{.ca_bundle = misnamed.ca_bundle()};
  const auto got = u.fetch(Context::Background(), misnamed.url("/m"), kManifestLimit);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kServiceUnavailable);
}

TEST_F(FetchTest, TrustsTheBundleNamedBySslCertFileInsteadOfTheSystemStore) {
  server_.Route("/m", Reply::Ok("manifest"));
  // No Client is set, so the bundle can come from the environment alone.
  const ReleaseService u = GatewayService(server_.origin());
  ASSERT_EQ(setenv("SSL_CERT_FILE", server_.ca_bundle().c_str(), 1), 0);
  const auto got = u.fetch(Context::Background(), server_.url("/m"), kManifestLimit);
  // Comes before the checks, because a failed ASSERT returns at once and would leave the variable
  // set for later tests.
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "manifest");
}

TEST_F(FetchTest, SendsTheManifestPathOfAGatewayWithATrailingSlashUnchanged) {
  const std::string path = "/" + std::string(kManifestPath) + "windows-amd64";
  server_.Route(path, Reply::Ok("manifest"));
  // The manifest path has no leading slash of its own, so the one at the end of the gateway is the
  // separator, and the request must arrive with exactly one.
  u_.Gateway = server_.origin() + "/";
  const auto got =
      u_.fetch(Context::Background(), u_.Gateway + std::string(kManifestPath) + "windows-amd64", kManifestLimit);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(server_.Requests(path), 1);
}

TEST_F(FetchTest, SetsNoRequestHeaderOfItsOwn) {
  server_.Route("/m", Reply::Ok("manifest"));
  ASSERT_TRUE(Fetch("/m"));
  // Checks that nothing else was sent; it does not require either of the two names to be present.
  for (const std::string& name : server_.LastHeaderNames()) {
    EXPECT_TRUE(name == "host" || name == "accept") << "unexpected request header " << name;
  }
}

TEST_F(FetchTest, TheClientTimeOutCoversEveryRedirectAndTheBody) {
  // Each answer comes well within the time-out; together they do not.
  server_.Route("/r1", Reply{.status = 302, .headers = {{"Location", "/r2"}}, .delay = 150ms});
  server_.Route("/r2", Reply{.status = 302, .headers = {{"Location", "/m"}}, .delay = 150ms});
  server_.Route("/m", Reply{.body = "manifest", .delay = 150ms});
  // Two answers take 300 ms and fit, the third would end at 450 ms. A time-out that started again
  // at each redirect would let the fetch succeed.
  u_.Client->timeout = 350ms;
  auto got = Fetch("/r1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kServiceUnavailable);

  // Ten bytes every 20 ms make fewer than 200 in the 350 ms, so the time-out strikes long before
  // the size limit, after the headers have arrived.
  server_.Route("/trickle", Reply{.chunked = true, .piece = 10, .pause = 20ms, .endless = true});
  got = Fetch("/trickle");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message(), kServiceUnavailable) << "the time-out struck while reading the body";
  EXPECT_NE(got.error().message(), kResponseTooLarge);
}

}  // namespace
}  // namespace updater
