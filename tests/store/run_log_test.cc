/*
 * Checks RunLog by what it leaves on disk, each test in a temporary directory of its own. The
 * first opens the same log three times, with a scope closing each one before the files are read
 * back. The second opens a log under a directory that does not exist and looks for side effects.
 */
#include "internal/store/run_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

TEST(RunLog, AppendsOnePrivateLinePerCallAndRotatesAtItsCap) {
  testing::TempDir dir;
  const fs::path path = dir.path() / kLogFile;
  {
    RunLog log = RunLog::Open(dir.path());
    log.Line("first\nline");
    log.Dropped("removing x", Error("remove x: Permission denied"));
  }
  {
    RunLog log = RunLog::Open(dir.path());
    log.Line(std::string(2 * kLogLineLimit, 'y'));
  }
  std::string text = testing::ReadFile(path);
  // Three calls over two openings give three lines: the newline inside the first message became a
  // space, or the count would be 4.
  EXPECT_EQ(Lines(text), 3) << text;
  EXPECT_NE(text.find(" first line\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" ignored: removing x: remove x: Permission denied\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(std::string(kLogLineLimit + 1, 'y')), std::string::npos) << "a long line is cut";
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  {
    RunLog log = RunLog::Open(dir.path());
    while (static_cast<std::int64_t>(fs::file_size(path)) < kLogCap) log.Line(std::string(500, 'z'));
    log.Line("after the cap");
  }
  // The loop leaves the file at or just past kLogCap, so the next line must find it moved aside
  // whole and start a new one.
  EXPECT_GE(static_cast<std::int64_t>(fs::file_size(dir.path() / kOldLogFile)), kLogCap);
  text = testing::ReadFile(path);
  EXPECT_EQ(Lines(text), 1);
  EXPECT_NE(text.find(" after the cap\n"), std::string::npos);
}

TEST(RunLog, ALogThatCannotBeOpenedWritesNothingAndFailsNothing) {
  testing::TempDir dir;
  RunLog log = RunLog::Open(dir.path() / "missing");
  log.Line("nowhere");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace updater
