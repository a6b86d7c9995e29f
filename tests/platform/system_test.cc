/*
 * Checks the environment, configuration directory, random number and standard error helpers
 * against the real state of the process. That state is shared by the tests, so each one undoes
 * what it changes: variables through a scoped object, descriptor 2 by duplicating it first and
 * putting it back.
 */
#include "internal/platform/system.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace updater::platform {
namespace {

// Sets or unsets one environment variable for the life of the object.
class ScopedEnvironment {
 public:
  // The old value is read before Set changes it. Objects on the same variable nest, because they
  // are destroyed in reverse order: the second one in the test below saves "" and restores it,
  // then the first restores what the process had.
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name), saved_(GetEnvironment(name)) {
    Set(value);
  }
  ~ScopedEnvironment() { Set(saved_); }

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Kept as a pointer, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(SystemTest, GetEnvironmentTellsUnsetFromEmpty) {
  ScopedEnvironment set("UPDATER_PLATFORM_TEST_VALUE", "");
  EXPECT_EQ(GetEnvironment("UPDATER_PLATFORM_TEST_VALUE"), std::optional<std::string>(""));
  ScopedEnvironment unset("UPDATER_PLATFORM_TEST_VALUE", std::nullopt);
  EXPECT_EQ(GetEnvironment("UPDATER_PLATFORM_TEST_VALUE"), std::nullopt);
}

TEST(SystemTest, UserConfigDirectoryPrefersAnAbsoluteXdgConfigHomeThenAnAbsoluteHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string want;  // empty: an error
  };
  // A relative or empty XDG value counts as none: "relative/config" with "/home/player" gives
  // "/home/player/.config". "./player" is relative too, so it leads to the error.
  const Case cases[] = {
      {"/xdg/config", "/home/player", "/xdg/config"},
      {"relative/config", "/home/player", "/home/player/.config"},
      {"", "/home/player", "/home/player/.config"},
      {std::nullopt, "/home/player", "/home/player/.config"},
      {std::nullopt, "", ""},
      {"relative", std::nullopt, ""},
      {std::nullopt, "home/player", ""},
      {"", "./player", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ScopedEnvironment xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnvironment home("HOME", c.home);
    auto dir = UserConfigDirectory();
    if (c.want.empty()) {
      ASSERT_FALSE(dir) << dir->string();
      EXPECT_EQ(dir.error().message(), "neither $XDG_CONFIG_HOME nor $HOME is an absolute path");
    } else {
      ASSERT_TRUE(dir) << c.want;
      EXPECT_EQ(dir->string(), c.want);
    }
  }
}

TEST(SystemTest, RandomBytesFillTheWholeBufferAndDiffer) {
  std::array<std::byte, 64> first{};
  std::array<std::byte, 64> second{};
  RandomBytes(first);
  RandomBytes(second);
  // Two equal draws of 64 random bytes are too unlikely to matter, while an untouched buffer would
  // still be all zeros.
  EXPECT_NE(first, second);
  EXPECT_NE(first, (std::array<std::byte, 64>{}));
  std::set<std::uint32_t> drawn;
  for (int i = 0; i < 16; ++i) drawn.insert(RandomUint32());
  EXPECT_GT(drawn.size(), 1u);
}

using StandardErrorTest = updater::testing::TempDirTest;

TEST_F(StandardErrorTest, LinesGoToStandardErrorAndAClosedOneIsNoFailure) {
  const auto captured = dir() / "stderr";
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  WriteErrorLine("unknown updater action");
  WriteError("no line feed");
  ::close(STDERR_FILENO);
  // Descriptor 2 is closed at this point and the call still has to return normally. Nothing may
  // open a file in between, as it could be given number 2 and receive the text.
  WriteErrorLine("into the void");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  char text[128] = {};
  const int in = ::open(captured.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  const ssize_t n = ::read(in, text, sizeof text - 1);
  ::close(in);
  // A failed read returns -1, which must not be converted to a huge length; it becomes an empty
  // string and fails the comparison.
  EXPECT_EQ(std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0), "unknown updater action\nno line feed");
}

}  // namespace
}  // namespace updater::platform
