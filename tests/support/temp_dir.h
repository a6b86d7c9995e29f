// Fresh temporary directories for the tests, removed with everything in them.
#ifndef UPDATER_TESTS_SUPPORT_TEMP_DIR_H_
#define UPDATER_TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>

#include <gtest/gtest.h>

namespace updater::testing {

// A fresh private directory (mode 0700), removed with everything in it on
// destruction. Owner permissions are restored first, so trees a test made
// read-only go too.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One TempDir per test. It exists from construction on, so fixtures built on
// this one may use dir() in their member initialisers, and it goes after
// their members, so nothing they hold open is left inside.
class TempDirTest : public ::testing::Test {
 protected:
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace updater::testing

#endif  // UPDATER_TESTS_SUPPORT_TEMP_DIR_H_
