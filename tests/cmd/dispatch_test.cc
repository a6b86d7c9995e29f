// The two actions run from the command line: the status record, the line on
// standard error and the exit code of each outcome, with the real program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/releases/decode.h"
#include "internal/releases/encode.h"
#include "internal/service/client.h"
#include "internal/store/records.h"
#include "tests/cmd/program.h"
#include "tests/support/wait.h"

namespace updater::testing {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = UPDATER_BINARY_DIR "/updater";

// Nothing listens on port 1 of the loopback address: a request fails at once.
constexpr char kRefusingGateway[] = "https://127.0.0.1:1";

// A loopback port that completes TCP connections and then never answers, so
// a request to it waits until its context ends.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback address";
    }
    origin_ = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~SilentServer() { close(fd_); }
  const std::string& origin() const { return origin_; }

 private:
  int fd_ = -1;
  std::string origin_;
};

Result DecodeResult(const std::string& text) {
  Result result;
  EXPECT_TRUE(releases::Decode(text, result).has_value()) << text;
  return result;
}

std::string ErrorRecord(const std::string& message) {
  Result result;
  result.State = "error";
  result.Message = message;
  return releases::Encode(result);
}

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    fs::create_directories(config_);
    fs::create_directories(work_);
    fs::create_directories(scratch_);
  }

  Child Start(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"updater"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<std::string> env{"XDG_CONFIG_HOME=" + config_.string(), "HOME=" + dir_.path().string(),
                                       "PATH=/usr/bin:/bin"};
    return StartProgram(kProgram, argv, env, work_, scratch_);
  }
  ProgramRun Run(const std::vector<std::string>& args) const { return WaitProgram(Start(args)); }

  // Waits until the status file holds a record that satisfies `ready`.
  template <typename Predicate>
  void AwaitStatus(Predicate ready) const {
    ASSERT_TRUE(WaitFor([&] { return ready(ReadFile(status_)); })) << ReadFile(status_);
  }

  TempDir dir_;
  const fs::path config_ = dir_.path() / "config";
  const fs::path work_ = dir_.path() / "work";
  const fs::path scratch_ = dir_.path() / "scratch";
  const fs::path root_ = config_ / "QuellStorm" / "installations" / "beta";
  const fs::path status_ = work_ / "status.json";
};

TEST_F(Dispatch, FailedLaunchReportsOnStandardErrorInTheStatusFileAndWithOne) {
  WriteFile(status_, "previous");
  const ProgramRun run = Run({"-action", "launch", "-sequence", "5", "-status", "status.json"});
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_GT(run.err.size(), 1u);
  ASSERT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  const std::string message = run.err.substr(0, run.err.size() - 1);
  EXPECT_EQ(ReadFile(status_), ErrorRecord(message));
}

TEST_F(Dispatch, FailedLaunchWithoutStatusUsesOnlyStandardErrorAndTheExitCode) {
  const ProgramRun run = Run({"--action=launch"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_FALSE(run.err.empty());
  EXPECT_TRUE(fs::is_empty(work_));
}

TEST_F(Dispatch, FailedPrepareIsReportedOnlyInTheStatusFileAndEndsWithZero) {
  const ProgramRun run = Run({"-gateway", kRefusingGateway, "-status", "status.json"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  const std::string text = ReadFile(status_);
  const Result result = DecodeResult(text);
  EXPECT_EQ(result.State, "error");
  EXPECT_FALSE(result.Message.empty());
  EXPECT_EQ(text, ErrorRecord(result.Message));
}

TEST_F(Dispatch, PrepareWithoutStatusWritesNothingAnywhere) {
  const ProgramRun run = Run({"-gateway", kRefusingGateway});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(fs::is_empty(work_));
}

TEST_F(Dispatch, AStatusFileInAMissingDirectoryIsNeverWrittenAndTheRunEnds) {
  const ProgramRun run = Run({"-gateway", kRefusingGateway, "-status", "missing/status.json"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(fs::is_empty(work_));
}

TEST_F(Dispatch, AFirstWordThatIsNotAFlagRunsPrepareWithDefaults) {
  // The status flag after the word is ignored too; a launch would fail with 1.
  const ProgramRun run = Run({"launch", "-status", "status.json", "-action", "launch"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(fs::is_empty(work_));
}

TEST_F(Dispatch, ASeparateFalseAfterRetryEndsTheFlagsAndPrepareRunsWithRetry) {
  fs::create_directories(root_);
  WriteFile(root_ / "failed.json", R"({"sequence":3,"hash":"h"})");
  const ProgramRun run = Run({"-retry", "false", "-action", "launch"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(fs::exists(root_ / "failed.json"));
}

// A cancellation that comes before the release service has answered counts,
// like any failed request, as the service being unavailable.
constexpr char kUnavailable[] = "update service unavailable; try again";

TEST_F(Dispatch, CancelFileBesideTheStatusEndsAWaitingPrepare) {
  const SilentServer server;
  WriteFile(work_ / "cancel", "");
  const auto start = std::chrono::steady_clock::now();
  const ProgramRun run = Run({"-gateway", server.origin(), "-status", "status.json"});
  // Not a speed check: without the cancel the run could end only at the
  // request's own limit, with the same message.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kManifestTimeout);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadFile(status_), ErrorRecord(kUnavailable));
  EXPECT_TRUE(fs::exists(work_ / "cancel"));
}

TEST_F(Dispatch, InterruptAndTerminateEndAWaitingPrepareWithZero) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    const SilentServer server;
    fs::remove(status_);
    const Child child = Start({"-gateway", server.origin(), "-status", "status.json"});
    AwaitStatus([](const std::string& text) { return text.find("\"checking\"") != std::string::npos; });
    EXPECT_EQ(ReadFile(status_), R"({"state":"checking","downloaded":0,"total":0})");
    kill(child.pid, signal_number);
    const ProgramRun run = WaitProgram(child);
    EXPECT_EQ(run.exit_code, 0) << signal_number;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(status_), ErrorRecord(kUnavailable)) << signal_number;
  }
}

}  // namespace
}  // namespace updater::testing
