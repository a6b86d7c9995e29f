// The faults of the transport that the manifest request (fetch) and the
// archive download meet alike, each with its caller's message.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "internal/releases/sha256.h"
#include "internal/service/client.h"
#include "internal/service/part.h"
#include "internal/store/layout.h"
#include "internal/updater/updater.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
namespace fs = std::filesystem;

constexpr const char* kInterrupted = "download interrupted; current game was kept";
constexpr const char* kMismatch = "release hash or length mismatch; current game was kept";

// The two ways into the transport, which give different messages for some of the same faults.
enum class Caller { kFetch, kDownload };
enum class Fault {
  kRedirectOffTheGatewayHost,
  kUntrustedServer,
  kBodyCutShort,
  kContextEndsBeforeTheAnswer,
  kDeadlineDuringTheBody,
  kCancelDuringTheBody,
};

// Sends either kind of request for the same address, so that one table can hold both callers to
// each fault. The updater's client is replaced between cases.
class TransportTest : public testing::TempDirTest {
 protected:
  TransportTest() {
    u_.Root = dir() / "root";
    u_.Gateway = server_.origin();
    u_.Platform = "windows-amd64";
    u_.Client = Client{.ca_bundle = server_.ca_bundle()};
  }

  // Requests /r as `caller` does: the error message, or "" on success.
  std::string Get(Caller caller, const Context& ctx) {
    // The fetch leaves nothing to clean up and needs no manifest, only an upper limit for the
    // body.
    if (caller == Caller::kFetch) {
      const auto got = u_.Service().fetch(ctx, server_.url("/r"), kManifestLimit);
      return got ? "" : got.error().message();
    }
    releases::Manifest manifest;
    manifest.URL = server_.url("/r");
    manifest.Size = static_cast<std::int64_t>(body_.size());
    manifest.SHA256 = releases::Sha256Hex(body_);
    // The target file and the whole root go before each download. Without this a part kept by an
    // earlier case would turn the request into one for a range, and a leftover file would spoil
    // the later checks that none was created.
    fs::remove(dir() / "release.zip");
    fs::remove_all(u_.Root);
    ArchivePart part = ArchivePart::Find(u_.Root, manifest);
    const auto done = u_.Service().download(ctx, part, dir() / "release.zip", nullptr, manifest);
    return done ? "" : done.error().message();
  }

  const std::string body_ = std::string(100000, 'b');
  testing::HttpsServer server_;
  Updater u_;
};

TEST_F(TransportTest, EachFaultEndsTheRequestWithItsCallersMessage) {
  // Each fault appears once for each caller, since the expected message depends on both.
  struct Case {
    const char* label;
    Fault fault;
    Caller caller;
    const char* message;  // nullptr: the transport's own error
  };
  const Case cases[] = {
      {"redirect off the host, fetch", Fault::kRedirectOffTheGatewayHost, Caller::kFetch, kServiceUnavailable},
      {"redirect off the host, download", Fault::kRedirectOffTheGatewayHost, Caller::kDownload, kInterrupted},
      {"untrusted server, fetch", Fault::kUntrustedServer, Caller::kFetch, kServiceUnavailable},
      {"untrusted server, download", Fault::kUntrustedServer, Caller::kDownload, kInterrupted},
      {"body cut short, fetch", Fault::kBodyCutShort, Caller::kFetch, nullptr},
      {"body cut short, download", Fault::kBodyCutShort, Caller::kDownload, nullptr},
      {"ended before the answer, fetch", Fault::kContextEndsBeforeTheAnswer, Caller::kFetch, kServiceUnavailable},
      // A run that was stopped says so; only the manifest request blames the service.
      {"ended before the answer, download", Fault::kContextEndsBeforeTheAnswer, Caller::kDownload,
       kContextDeadlineExceeded},
      {"deadline in the body, fetch", Fault::kDeadlineDuringTheBody, Caller::kFetch, kContextDeadlineExceeded},
      {"deadline in the body, download", Fault::kDeadlineDuringTheBody, Caller::kDownload, kContextDeadlineExceeded},
      {"cancel in the body, fetch", Fault::kCancelDuringTheBody, Caller::kFetch, kContextCanceled},
      {"cancel in the body, download", Fault::kCancelDuringTheBody, Caller::kDownload, kContextCanceled},
  };
  const std::string port = std::to_string(server_.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Restores the client that knows the test CA, which the untrusted server case takes away.
    u_.Client = Client{.ca_bundle = server_.ca_bundle()};
    server_.Route("/m", Reply::Ok(body_));
    auto [cancellable, cancel] = Context::WithCancel(Context::Background());
    // An hour stands for no deadline; only the faults about time shorten it.
    std::chrono::milliseconds timeout = 1h;
    std::atomic<int> pieces = 0;
    switch (c.fault) {
      case Fault::kRedirectOffTheGatewayHost:
        // The same server and port under another host name, so a followed redirect would be
        // answered and counted at /m.
        server_.Route("/r", Reply::Redirect("https://localhost:" + port + "/m"));
        break;
      case Fault::kUntrustedServer:
        server_.Route("/r", Reply::Ok(body_));
        u_.Client.reset();  // the system store does not know the test CA
        break;
      case Fault::kBodyCutShort:
        // Half of the declared 100000 bytes arrive before the answer ends.
        server_.Route("/r", Reply{.body = body_.substr(0, body_.size() / 2),
                                  .declared_length = static_cast<std::int64_t>(body_.size())});
        break;
      case Fault::kContextEndsBeforeTheAnswer:
        // The answer waits far longer than the context lasts.
        server_.Route("/r", Reply{.body = body_, .delay = 60s});
        timeout = 100ms;
        break;
      case Fault::kDeadlineDuringTheBody:
        // About 25 pieces of 10 bytes fit into the 500 ms, some 250 bytes, so the body is still
        // far below the download's size of 100000 when the deadline passes.
        server_.Route("/r", Reply{.chunked = true, .piece = 10, .pause = 20ms, .endless = true});
        timeout = 500ms;
        break;
      case Fault::kCancelDuringTheBody:
        // Cancelled by the server once the body is well under way.
        server_.Route("/r", Reply{.chunked = true,
                                  .piece = 10,
                                  .pause = 20ms,
                                  .endless = true,
                                  .before_piece = [&pieces, cancel = cancel] {
                                    // Runs on the server's side while the test waits in Get, hence
                                    // the atomic counter. The comparison is true once, before the
                                    // tenth piece, when nine pieces or 90 bytes have been sent.
                                    if (++pieces == 10) cancel();
                                  }});
        break;
    }
    // Derived from the cancellable context, so the request ends on whichever comes first, the
    // cancellation or the timeout.
    auto [ctx, stop_timer] = Context::WithTimeout(cancellable, timeout);
    const std::string message = Get(c.caller, ctx);
    stop_timer();
    if (c.message != nullptr) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_NE(message, "");
      // The transport's wording is not fixed here, only that there is some message and that it is
      // none of the updater's own.
      for (const char* ours : {kServiceUnavailable, kInterrupted, kMismatch}) EXPECT_NE(message, ours);
    }
    EXPECT_EQ(server_.Requests("/m"), 0) << "a redirect's target off the host was requested";
    // Compares pointers, which works because the table uses the constant itself. It selects the
    // downloads that failed before any body was accepted; those cut off later may keep a part.
    if (c.caller == Caller::kDownload && c.message == kInterrupted) {
      EXPECT_FALSE(fs::exists(dir() / "release.zip")) << "an interrupted download creates no file";
      EXPECT_FALSE(fs::exists(u_.Root / kDownloadsDirectory)) << "nor a part";
    }
    cancel();
  }
}

}  // namespace
}  // namespace updater
