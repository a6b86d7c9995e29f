#include "internal/updater/ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/file.h"
#include "internal/store/layout.h"
#include "tests/support/files.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::ReadFile;
using testing::Reply;

constexpr const char* kPath = "/archive.zip";

std::string RandomBytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string Range(const Span& span) {
  return "bytes=" + std::to_string(span.first) + "-" + std::to_string(span.end - 1);
}

// A file served by a static host and spans of it to fetch: more of them
// than go at once, some joined ends apart, of several sizes.
class FetchInOrderTest : public testing::TempDirTest {
 protected:
  FetchInOrderTest()
      : file_(RandomBytes(200000)),
        spans_({{100, 5000},
                {9000, 9001},
                {20000, 60000},
                {61000, 70000},
                {80000, 80500},
                {90000, 150000},
                {151000, 151010},
                {160000, 200000}}),
        client_(Client{.ca_bundle = server_.ca_bundle()}, [](std::string_view, int) -> Status { return {}; }) {}

  void Serve(Reply reply, const std::string& path = kPath) { server_.Route(path, std::move(reply)); }

  // The spans' bytes, back to back.
  std::string Expected() const {
    std::string bytes;
    for (const Span& span : spans_) bytes += file_.substr(span.first, span.end - span.first);
    return bytes;
  }

  // Fetches the spans into the part file, on from the bytes it holds (none
  // when it does not exist), under `ctx`; `received` counts what is written.
  Status Fetch(bool& refused, const Context& ctx = Context::Background(), const SpansReceived& received = {},
               const std::string& path = kPath) {
    const std::uint64_t held = fs::exists(part()) ? fs::file_size(part()) : 0;
    auto file = platform::File::OpenAppend(part(), kPrivateFileMode);
    if (!file) return Fail(file.error());
    const Status fetched = FetchInOrder(client_, ctx, server_.url(path), static_cast<std::int64_t>(file_.size()),
                                        spans_, held, *file, received, refused);
    if (auto closed = file->Close(); !closed) return closed;
    return fetched;
  }

  fs::path part() const { return dir() / "ranges.part"; }

  std::string file_;
  std::vector<Span> spans_;
  HttpsServer server_;
  HttpClient client_;
};

// The first span's answer is held back until the fifth span is asked for,
// which happens only once one of the three after the first has come in: the
// answers complete out of order, and the file still holds them in order.
TEST_F(FetchInOrderTest, AnswersThatCompleteOutOfOrderAreWrittenInOrder) {
  std::atomic<bool> fifth_asked = false;
  Reply reply = Reply::File(file_);
  reply.tamper_range = [&](std::size_t first, std::string&, std::string&) {
    if (first == spans_[0].first) fifth_asked.wait(false);
    if (first == spans_[4].first) {
      fifth_asked = true;
      fifth_asked.notify_all();
    }
  };
  Serve(reply);
  bool refused = false;
  std::uint64_t told = 0;
  ASSERT_TRUE(Fetch(refused, Context::Background(), [&](std::size_t bytes) -> Status {
    told += bytes;
    return {};
  }));
  EXPECT_EQ(ReadFile(part()), Expected());
  EXPECT_EQ(told, Expected().size());
  // One request for each span, none twice, one Range header each.
  auto ranges = server_.Ranges(kPath);
  std::ranges::sort(ranges);
  std::vector<std::string> asked;
  for (const Span& span : spans_) asked.push_back(Range(span));
  std::ranges::sort(asked);
  EXPECT_EQ(ranges, asked);
  EXPECT_EQ(server_.BytesSent(kPath), static_cast<std::int64_t>(Expected().size()));
  EXPECT_LE(server_.Connections(), static_cast<int>(kRangesInFlight));
}

// A host that answers one of several ranges in flight wrongly is refused,
// and the file keeps only bytes that are the spans' own, in order.
TEST_F(FetchInOrderTest, AWrongAnswerToOneOfSeveralRangesIsRefused) {
  using Tamper = std::function<void(std::string & part, std::string & content_range)>;
  const struct Case {
    const char* name;
    Tamper tamper;
  } cases[] = {
      {"one byte more", [](std::string& part, std::string&) { part += 'x'; }},
      {"another range", [](std::string&, std::string& content_range) { content_range = "bytes 0-9/200000"; }},
      {"another total", [](std::string&, std::string& content_range) { content_range.back() = '1'; }},
      {"no total", [](std::string&, std::string& content_range) { content_range.resize(content_range.find('/')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(part());
    Reply reply = Reply::File(file_);
    reply.tamper_range = [&](std::size_t first, std::string& part, std::string& content_range) {
      if (first == spans_[2].first) c.tamper(part, content_range);
    };
    Serve(reply);
    bool refused = false;
    const Status fetched = Fetch(refused);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), kRangeRefused);
    EXPECT_TRUE(refused);
    const std::string kept = ReadFile(part());
    EXPECT_LE(kept.size(), spans_[0].end - spans_[0].first + spans_[1].end - spans_[1].first);
    EXPECT_EQ(kept, Expected().substr(0, kept.size()));
  }

  // A host that answers every range with the whole file.
  fs::remove(part());
  Serve(Reply::Ok(file_));
  bool refused = false;
  const Status fetched = Fetch(refused);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), kRangeRefused);
  EXPECT_TRUE(refused);
  EXPECT_EQ(ReadFile(part()), "");
}

// A connection cut in the middle of one answer while others are under way
// keeps an unbroken prefix of the spans; the next fetch of the same spans
// asks for exactly the bytes it lacks and completes the file.
TEST_F(FetchInOrderTest, ACutTransferKeepsAPrefixAndTheNextGoesOnFromIt) {
  Reply cut = Reply::File(file_);
  cut.declared_length = static_cast<std::int64_t>(file_.size());
  cut.tamper_range = [&](std::size_t first, std::string& part, std::string&) {
    if (first == spans_[3].first) part.resize(part.size() / 2);
  };
  Serve(cut);
  bool refused = false;
  const Status fetched = Fetch(refused);
  ASSERT_FALSE(fetched);
  EXPECT_FALSE(refused) << fetched.error().message();
  const std::string kept = ReadFile(part());
  EXPECT_LT(kept.size(), Expected().size());
  EXPECT_EQ(kept, Expected().substr(0, kept.size()));

  // Asked of another path: the host may still be answering the first fetch's requests.
  constexpr const char* kAgain = "/again.zip";
  Serve(Reply::File(file_), kAgain);
  ASSERT_TRUE(Fetch(refused, Context::Background(), {}, kAgain));
  EXPECT_EQ(ReadFile(part()), Expected());
  EXPECT_EQ(server_.BytesSent(kAgain), static_cast<std::int64_t>(Expected().size() - kept.size()));
  // The first range asked again begins where the kept bytes end.
  std::uint64_t at = 0;
  std::string resumed;
  for (const Span& span : spans_) {
    if (at + (span.end - span.first) > kept.size()) {
      resumed = Range({span.first + (kept.size() - at), span.end});
      break;
    }
    at += span.end - span.first;
  }
  const auto ranges = server_.Ranges(kAgain);
  EXPECT_NE(std::ranges::find(ranges, resumed), ranges.end()) << resumed;
}

// A cancellation ends the fetch while the first span's answer is held back
// and those after it have come in.
TEST_F(FetchInOrderTest, ACancellationEndsTheRangesInFlight) {
  testing::PieceGate gate(1);
  Reply reply = Reply::File(file_);
  reply.piece = 1000;
  reply.before_piece = gate.Hook();
  Serve(reply);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(testing::WaitFor([&] { return server_.Requests(kPath) == static_cast<int>(spans_.size()); }));
    cancel();
  });
  bool refused = false;
  const Status fetched = Fetch(refused, ctx);
  canceller.join();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind(), Error::Kind::kCancelled);
  EXPECT_FALSE(refused);
  EXPECT_EQ(ReadFile(part()), "");
}

}  // namespace
}  // namespace updater
