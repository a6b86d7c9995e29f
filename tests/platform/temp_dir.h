/*
 * Gives each test a new directory of its own under the system's temporary path, made before the
 * test body and deleted after it.
 */
#ifndef UPDATER_TESTS_PLATFORM_TEMP_DIR_H_
#define UPDATER_TESTS_PLATFORM_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace updater::platform::testing {

// A fresh directory for one test, removed with everything in it afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "platform-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // A test may have taken rights away from the directory, which would keep remove_all from
    // emptying it.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace updater::platform::testing

#endif  // UPDATER_TESTS_PLATFORM_TEMP_DIR_H_
