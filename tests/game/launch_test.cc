// The launch side of the game library: the arguments the updater passes and
// the receipt the updater reads, checked with the updater's own record code.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "game/updater_game.hpp"
#include "internal/releases/encode.h"
#include "internal/store/record_file.h"
#include "internal/store/records.h"
#include "tests/cmd/program.h"
#include "tests/support/temp_dir.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

// 48 lowercase hexadecimal digits, the form the parser accepts; the refused cases below vary its
// length and letter case. It must stay above kTokenArgument, which is built from it during
// initialization.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kRelease = "--managed-release=7";
const std::string kReceipt = "--update-receipt=/runs/launch-1/receipt.json";
const std::string kTokenArgument = "--update-token=" + kToken;

// Outcome of one parse. The message is filled only on failure, and launch stays empty both on
// failure and for an unmanaged start, so code is what tells those two apart.
struct Parsed {
  updater_game_code code;
  std::string message;
  updater_game::Launch launch;
};

// Takes the arguments by value because argv needs writable strings. They are destroyed on return,
// while the tests go on using the launch, so a launch must keep its own copy of the receipt path.
Parsed Parse(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  Parsed parsed{};
  updater_game_error error{};
  parsed.code = updater_game::ParseLaunch(static_cast<int>(argv.size()), argv.data(), parsed.launch, error);
  if (parsed.code != UPDATER_GAME_OK) parsed.message = error.message;
  return parsed;
}

TEST(LaunchArguments, AreRecognisedAsTheUpdaterPassesThem) {
  const Parsed parsed = Parse({"/versions/7-0123/Quellstorm.exe", "--", kRelease, kReceipt, kTokenArgument});
  ASSERT_EQ(parsed.code, UPDATER_GAME_OK) << parsed.message;
  ASSERT_TRUE(parsed.launch);
  EXPECT_EQ(updater_game_launch_sequence(parsed.launch.get()), 7u);
  EXPECT_STREQ(updater_game_launch_receipt(parsed.launch.get()), "/runs/launch-1/receipt.json");

  // In any order, among arguments of the game's own, which may begin like a
  // launch argument: only whole names count.
  const Parsed mixed = Parse({"game", "--fullscreen", kTokenArgument, "--update-tokens=x", kReceipt,
                              "--update-receipt-dir=/x", "-x", kRelease, "--managed-releases=9", "--update-token-"});
  ASSERT_EQ(mixed.code, UPDATER_GAME_OK) << mixed.message;
  EXPECT_EQ(updater_game_launch_sequence(mixed.launch.get()), 7u);
  EXPECT_STREQ(updater_game_launch_receipt(mixed.launch.get()), "/runs/launch-1/receipt.json");
}

// With none of the three launch arguments present, the result is OK and an empty launch; one alone
// would make the set partial and an error.
TEST(LaunchArguments, AnUnmanagedStartIsNoError) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"game"}, {"game", "--", "--fullscreen"}, {"game", "--managed-releases=7", "--update-tokens=x"}}) {
    const Parsed parsed = Parse(arguments);
    EXPECT_EQ(parsed.code, UPDATER_GAME_OK) << parsed.message;
    EXPECT_FALSE(parsed.launch);
    // The launch is empty, so this passes null: the accessor has to answer 0 for it, not crash.
    EXPECT_EQ(updater_game_launch_sequence(parsed.launch.get()), 0u);
  }
}

// Covers four kinds of fault: missing, given twice, empty and malformed. 18446744073709551616 is
// 2^64, one more than an unsigned 64-bit number holds. A name without its equals sign counts as
// malformed, even when the proper form is also there. A bad release number is repeated in the
// message, but a bad token is not, so the token cannot end up in a log.
TEST(LaunchArguments, APartialOrGarbledSetIsRefusedWithWhatIsWrong) {
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"g", "--", kReceipt, kTokenArgument}, "launch argument missing: --managed-release="},
      {{"g", "--", kRelease, kTokenArgument}, "launch argument missing: --update-receipt="},
      {{"g", "--", kRelease, kReceipt}, "launch argument missing: --update-token="},
      {{"g", kRelease, kReceipt, kTokenArgument, "--managed-release=8"},
       "launch argument given twice: --managed-release="},
      {{"g", kRelease, kReceipt, kTokenArgument, kReceipt}, "launch argument given twice: --update-receipt="},
      {{"g", kRelease, kTokenArgument, kReceipt, kTokenArgument}, "launch argument given twice: --update-token="},
      {{"g", "--managed-release=", kReceipt, kTokenArgument}, "launch argument empty: --managed-release="},
      {{"g", kRelease, "--update-receipt=", kTokenArgument}, "launch argument empty: --update-receipt="},
      {{"g", kRelease, kReceipt, "--update-token="}, "launch argument empty: --update-token="},
      {{"g", "--managed-release=x7", kReceipt, kTokenArgument}, "launch argument malformed: --managed-release=x7"},
      {{"g", "--managed-release=-7", kReceipt, kTokenArgument}, "launch argument malformed: --managed-release=-7"},
      {{"g", "--managed-release=18446744073709551616", kReceipt, kTokenArgument},
       "launch argument malformed: --managed-release=18446744073709551616"},
      {{"g", kRelease, kReceipt, "--update-token=" + kToken.substr(1)}, "launch argument malformed: --update-token="},
      {{"g", kRelease, kReceipt, "--update-token=" + kToken + "0"}, "launch argument malformed: --update-token="},
      {{"g", kRelease, kReceipt, "--update-token=0123456789ABCDEF0123456789abcdef0123456789abcdef"},
       "launch argument malformed: --update-token="},
      {{"g", kRelease, kReceipt, "--update-token", kToken}, "launch argument malformed: --update-token"},
      {{"g", kRelease, "--update-receipt", kReceipt, kTokenArgument}, "launch argument malformed: --update-receipt"},
  };
  for (const auto& [arguments, message] : cases) {
    // Names the case in any failure below, since all cases share the same lines.
    SCOPED_TRACE(message);
    const Parsed parsed = Parse(arguments);
    EXPECT_EQ(parsed.code, UPDATER_GAME_ERROR_ARGUMENTS);
    EXPECT_EQ(parsed.message, message);
    EXPECT_FALSE(parsed.launch);
  }
}

TEST(LaunchArguments, AreReadFromThisProcessesOwnCommandLine) {
  // The test binary runs without launch arguments.
  updater_game::Launch launch;
  updater_game_error error{};
  // Flags for the test runner, such as --gtest_filter, may be on the command line; they are not
  // launch arguments and must not turn this into an error.
  ASSERT_EQ(updater_game::LaunchFromProcess(launch, error), UPDATER_GAME_OK) << error.message;
  EXPECT_FALSE(launch);
}

// Each test gets a new fixture and so its own temp_ member. temp_ must be declared before
// receipt_, whose initializer calls temp_.path().
class Receipt : public ::testing::Test {
 protected:
  updater_game::Launch Managed(const std::string& token) {
    Parsed parsed = Parse({"game", "--", kRelease, "--update-receipt=" + receipt_.string(), "--update-token=" + token});
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(parsed.code, UPDATER_GAME_OK) << parsed.message;
    return std::move(parsed.launch);
  }

  testing::TempDir temp_;
  const fs::path receipt_ = temp_.path() / "receipt.json";
};

TEST_F(Receipt, HoldsExactlyTheRecordTheUpdaterAccepts) {
  // Starts from a receipt that is not ready, so the test shows the report replacing an existing
  // file and not just creating one.
  ASSERT_TRUE(atomicJSON(receipt_, InitialReceipt{.Ready = false, .Token = kToken}));
  const auto launch = Managed(kToken);
  updater_game_error error{};
  ASSERT_EQ(updater_game_report_ready(launch.get(), &error), UPDATER_GAME_OK) << error.message;

  const LaunchReceipt expected{.Token = kToken, .Ready = true, .PID = getpid()};
  // Compared byte for byte with the updater's own encoder, so a change to the layout on either
  // side fails here even if the record could still be read.
  EXPECT_EQ(testing::ReadFile(receipt_), releases::Encode(expected));
  LaunchReceipt read;
  ASSERT_TRUE(readJSON(receipt_, read));
  EXPECT_EQ(read.Token, kToken);
  EXPECT_TRUE(read.Ready);
  EXPECT_EQ(read.PID, getpid());
  // The one entry is the receipt itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator()), 1)
      << "no temporary file is left beside the receipt";
}

TEST_F(Receipt, AMissingDirectoryIsReportedWithThePath) {
  Parsed parsed = Parse(
      {"game", kRelease, "--update-receipt=" + (temp_.path() / "gone" / "receipt.json").string(), kTokenArgument});
  ASSERT_TRUE(parsed.launch);
  updater_game_error error{};
  EXPECT_EQ(updater_game_report_ready(parsed.launch.get(), &error), UPDATER_GAME_ERROR_SYSTEM);
  // Only the start and end of the message are compared, which leaves open the name of the file
  // being opened inside the directory.
  EXPECT_TRUE(std::string(error.message).starts_with("open " + (temp_.path() / "gone").string())) << error.message;
  EXPECT_TRUE(std::string(error.message).ends_with("No such file or directory")) << error.message;
}

// Two games writing in turn: a reader polling as the updater does sees one
// whole receipt or the other, never a part of one and never an empty file.
TEST_F(Receipt, AConcurrentReaderNeverSeesAPartialReceipt) {
  // Has the length and digits of a valid token, so Managed accepts it, and differs from kToken, so
  // the two receipts can be told apart.
  const std::string other = std::string(48, 'f');
  const auto first = Managed(kToken);
  const auto second = Managed(other);
  updater_game_error error{};
  // Written before the reader starts, so that its first read already finds a whole receipt.
  ASSERT_EQ(updater_game_report_ready(first.get(), &error), UPDATER_GAME_OK) << error.message;
  const std::string whole[] = {releases::Encode(LaunchReceipt{.Token = kToken, .Ready = true, .PID = getpid()}),
                               releases::Encode(LaunchReceipt{.Token = other, .Ready = true, .PID = getpid()})};

  // Atomic because both threads use it. The counters and example are plain variables: only the
  // reader touches them until join, which makes them visible here.
  std::atomic<bool> done = false;
  int reads = 0, partial = 0;
  std::string example;
  std::thread reader([&] {
    while (!done) {
      const std::string seen = testing::ReadFile(receipt_);
      ++reads;
      // An empty read matches neither text, so it counts as partial too.
      if (seen != whole[0] && seen != whole[1]) {
        ++partial;
        example = seen;
      }
    }
  });
  for (int i = 0; i < 100; ++i) {
    // Even rounds write the second receipt and odd ones the first. As the first is already in
    // place, each of the 100 writes changes the content.
    ASSERT_EQ(updater_game_report_ready(i % 2 ? first.get() : second.get(), &error), UPDATER_GAME_OK) << error.message;
  }
  done = true;
  reader.join();
  // Without a single read, zero partial receipts would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(partial, 0) << "for example: '" << example << "'";
}

}  // namespace
}  // namespace updater

namespace updater {
namespace {

// The integration guide shows game/example.c, which the build compiles as
// strict C99; the copy in the README must be the same text.
TEST(IntegrationGuide, ShowsTheExampleThatTheBuildCompiles) {
  const std::string readme = testing::ReadFile(std::string(UPDATER_SOURCE_DIR) + "/README.md");
  const std::string example = testing::ReadFile(std::string(UPDATER_SOURCE_DIR) + "/game/example.c");
  // If the heading is missing, the inner find gives npos, and a search from there finds nothing,
  // so the check below catches a lost heading as well as a lost code block.
  const auto start = readme.find("```c\n", readme.find("## Integrating a game"));
  ASSERT_NE(start, std::string::npos);
  // 5 is the length of the opening fence with its line break, so the search and the copied text
  // start on the first line of code.
  const auto end = readme.find("```\n", start + 5);
  ASSERT_NE(end, std::string::npos);
  // The newline before the closing fence is part of the copied text, so example.c must end with
  // one to match.
  EXPECT_EQ(readme.substr(start + 5, end - start - 5), example);
  // Keeps the example short enough for a guide: at most 29 lines.
  EXPECT_LT(std::count(example.begin(), example.end(), '\n'), 30);
}

}  // namespace
}  // namespace updater
