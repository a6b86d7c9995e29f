#include "internal/store/record_file.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/fs.h"
#include "internal/store/records.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/pipe_in_place.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using testing::ChildLimits;
using testing::ChildProcess;
using testing::ReadFile;
using testing::WriteFile;

std::vector<std::string> Names(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : platform::ListDirectory(directory).entries) names.push_back(entry.name);
  return names;
}

using RecordFileTest = testing::TempDirTest;

template <typename T>
void ExpectWrittenAs(const fs::path& path, const T& value, const std::string& expected) {
  ASSERT_TRUE(atomicJSON(path, value));
  EXPECT_EQ(ReadFile(path), expected);
  auto info = platform::Stat(path, platform::FollowLinks::kNo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0600u);
  T back;
  ASSERT_TRUE(readJSON(path, back));
  EXPECT_EQ(releases::Encode(back), expected);
}

TEST_F(RecordFileTest, RecordsAreWrittenByteForByteAndReadBack) {
  const auto path = dir() / "record.json";
  ExpectWrittenAs(path, Progress{.State = "checking"}, R"({"state":"checking","downloaded":0,"total":0})");
  ExpectWrittenAs(path, Result{.State = "error", .Message = "Could not protect the running installation."},
                  R"({"state":"error","sequence":0,"message":"Could not protect the running installation."})");
  ExpectWrittenAs(path,
                  Result{.State = "ready",
                         .Directory = "/r/versions/7-0123456789abcdef",
                         .Sequence = 7,
                         .Build = "b7",
                         .Entrypoint = "bin/game"},
                  R"({"state":"ready","directory":"/r/versions/7-0123456789abcdef","sequence":7,)"
                  R"("build":"b7","entrypoint":"bin/game"})");
  ExpectWrittenAs(path, Result{.State = "error", .Message = "a <b> & c"},
                  R"({"state":"error","sequence":0,"message":"a \u003cb\u003e \u0026 c"})");
  ExpectWrittenAs(path, record{.Signed = {"abc"}, .Pending = true},
                  R"({"signed":"YWJj","pending":true,"attempted":false})");
  ExpectWrittenAs(path, record{.Signed = {"abc"}, .Previous = {"de"}, .Attempted = true},
                  R"({"signed":"YWJj","previous":"ZGU=","pending":false,"attempted":true})");
  ExpectWrittenAs(path, seenRecord{.Sequence = 18446744073709551615u, .Hash = "00ff"},
                  R"({"sequence":18446744073709551615,"hash":"00ff"})");
  ExpectWrittenAs(path, InitialReceipt{.Token = "t0"}, R"({"ready":false,"token":"t0"})");
  EXPECT_EQ(Names(dir()), std::vector<std::string>{"record.json"});
}

TEST_F(RecordFileTest, AnEmptyPreviousHasNoKeyAndReadsBackEmpty) {
  const auto path = dir() / "active.json";
  ASSERT_TRUE(atomicJSON(path, record{.Signed = {"x"}, .Previous = {}}));
  EXPECT_EQ(ReadFile(path).find("previous"), std::string::npos);
  record back{.Previous = {"left over from an earlier read"}};
  ASSERT_TRUE(readJSON(path, back));
  EXPECT_TRUE(back.Previous.empty());
  EXPECT_EQ(back.Signed.data, "x");
}

TEST_F(RecordFileTest, APathWithoutADirectoryIsWrittenInTheCurrentDirectory) {
  const auto saved = fs::current_path();
  fs::current_path(dir());
  const Status written = atomicJSON("status.json", Progress{.State = "verifying", .Downloaded = 5, .Total = 9});
  fs::current_path(saved);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(ReadFile(dir() / "status.json"), R"({"state":"verifying","downloaded":5,"total":9})");
  EXPECT_EQ(Names(dir()), std::vector<std::string>{"status.json"});
}

TEST_F(RecordFileTest, WritingIntoAMissingDirectoryFailsAndCreatesNothing) {
  const Status written = atomicJSON(dir() / "missing" / "seen.json", seenRecord{.Sequence = 1});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().not_found()) << written.error().message();
  EXPECT_TRUE(Names(dir()).empty());
}

TEST_F(RecordFileTest, AFailedReplaceLeavesTheTargetAndNoTemporaryFile) {
  // A non-empty directory in the record's place: everything succeeds up to the rename.
  const auto path = dir() / "active.json";
  fs::create_directory(path);
  WriteFile(path / "inside", "kept");
  const Status written = atomicJSON(path, record{.Signed = {"x"}});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find(path.string()), std::string::npos) << written.error().message();
  EXPECT_EQ(ReadFile(path / "inside"), "kept");
  EXPECT_EQ(Names(dir()), std::vector<std::string>{"active.json"});
}

// Child roles: "write-status PATH" writes a record longer than 64 bytes and
// exits 0 when that fails with "File too large"; "write-forever PATH" writes
// kRecordB and kRecordA in turn until it is killed.
const record kRecordA{.Signed = {std::string(3000, 'a')}, .Pending = true};
const record kRecordB{.Signed = {std::string(5000, 'b')}, .Previous = {"p"}};
const bool kWriteStatusRole = testing::RegisterChildRole("write-status", [](const std::vector<std::string>& args) {
  const Status written = atomicJSON(args.at(0), Result{.State = "error", .Message = std::string(200, 'm')});
  if (written) return 1;
  return written.error().message().find("File too large") != std::string::npos ? 0 : 2;
});
const bool kWriteForeverRole =
    testing::RegisterChildRole("write-forever", [](const std::vector<std::string>& args) -> int {
      for (int i = 0;; ++i) (void)atomicJSON(args.at(0), i % 2 ? kRecordA : kRecordB);
    });

// The child may write no more than 64 bytes, so writing a longer record
// fails after the temporary file exists: a real write error (EFBIG).
TEST_F(RecordFileTest, AFailedWriteKeepsTheOldContentAndRemovesTheTemporaryFile) {
  const auto path = dir() / "status.json";
  const std::string old = R"({"state":"checking","downloaded":0,"total":0})";
  WriteFile(path, old);
  auto child =
      ChildProcess::Run("write-status", {path.string()}, ChildLimits{.file_size = 64, .ignore_file_size_signal = true});
  const auto status = child.Wait();
  EXPECT_EQ(status.signal, 0);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(ReadFile(path), old);
  EXPECT_EQ(Names(dir()), std::vector<std::string>{"status.json"});
}

// This time the file-size signal kills the child in the middle of the write:
// a crash between creating the temporary file and the replace.
TEST_F(RecordFileTest, ACrashBeforeTheReplaceKeepsTheTargetAndLeavesATemporaryFileBehind) {
  const auto path = dir() / "status.json";
  const std::string old = R"({"state":"checking","downloaded":0,"total":0})";
  WriteFile(path, old);
  auto child = ChildProcess::Run("write-status", {path.string()}, ChildLimits{.file_size = 64});
  EXPECT_EQ(child.Wait().signal, SIGXFSZ);
  EXPECT_EQ(ReadFile(path), old);

  auto names = Names(dir());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\.record-[0-9]+)"))) << names[0];
  const auto leftover = dir() / names[0];
  EXPECT_EQ(platform::Stat(leftover, platform::FollowLinks::kNo)->mode, 0600u);

  // The next write succeeds beside it and leaves it alone.
  ASSERT_TRUE(atomicJSON(path, Progress{.State = "installing"}));
  EXPECT_EQ(ReadFile(path), R"({"state":"installing","downloaded":0,"total":0})");
  EXPECT_EQ(Names(dir()), names);
}

// A writer killed at arbitrary moments: the record always holds one whole
// value, never a mix, a prefix or nothing.
TEST_F(RecordFileTest, AKilledWriterLeavesTheRecordWholeOldOrNew) {
  const auto path = dir() / "active.json";
  const std::string a_text = releases::Encode(kRecordA);
  const std::string b_text = releases::Encode(kRecordB);
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(atomicJSON(path, kRecordA));
    auto child = ChildProcess::Run("write-forever", {path.string()});
    // From its first replace on, the child is writing in a loop.
    ASSERT_TRUE(testing::WaitFor([&] { return ReadFile(path) == b_text; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + round % 7));
    child.Kill();
    EXPECT_EQ(child.Wait().signal, SIGKILL);
    const std::string text = ReadFile(path);
    ASSERT_TRUE(text == a_text || text == b_text) << "round " << round << ": " << text.size() << " bytes";
  }
}

TEST_F(RecordFileTest, ReadingAMissingFileGivesTheNotFoundError) {
  record active;
  const Status read = readJSON(dir() / "active.json", active);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().not_found());
  EXPECT_EQ(read.error().message(), "open " + (dir() / "active.json").string() + ": No such file or directory");
}

TEST_F(RecordFileTest, DamagedRecordsGiveTheDecodersError) {
  const auto path = dir() / "seen.json";
  WriteFile(path, R"({"sequence":1,"hash":"a"} {})");
  seenRecord seen;
  const Status trailing = readJSON(path, seen);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "trailing JSON data");

  WriteFile(path, R"({"sequence":1,"hash":"a","extra":0})");
  EXPECT_FALSE(readJSON(path, seen));
  WriteFile(path, "");
  EXPECT_FALSE(readJSON(path, seen));
}

// Another program may put anything in a record's place. Whatever is not a
// regular file is refused at once: a pipe without a writer is not waited on,
// and a link is not followed, not even to a valid record.
TEST_F(RecordFileTest, AnythingButARegularFileIsRefusedWithoutWaiting) {
  const auto target = dir() / "target.json";
  WriteFile(target, R"({"sequence":3,"hash":"h"})");
  const auto link = dir() / "link.json";
  fs::create_symlink(target, link);
  const auto directory = dir() / "directory.json";
  fs::create_directory(directory);
  const auto pipe = dir() / "pipe.json";
  const testing::PipeInPlace in_place(pipe, std::chrono::seconds(5));

  const struct {
    fs::path path;
    std::string reason;
  } cases[] = {
      {pipe, "not a regular file"},
      {directory, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {link, "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    seenRecord seen;
    const Status read = readJSON(c.path, seen);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "open " + c.path.string() + ": " + c.reason);
  }
  EXPECT_FALSE(in_place.rescued()) << "the read waited for a writer on the pipe";
  seenRecord seen;
  ASSERT_TRUE(readJSON(target, seen));
  EXPECT_EQ(seen.Sequence, 3u);
}

// A file is read whole or refused: a valid value padded to the limit reads,
// one byte more is refused, whatever that byte is and whatever comes after.
TEST_F(RecordFileTest, AFileLongerThanTheReadLimitIsRefusedNotReadByItsPrefix) {
  const auto path = dir() / "receipt.json";
  std::string text = R"({"sequence":3,"hash":"h"})";
  text += std::string(kRecordReadLimit - text.size(), ' ');
  WriteFile(path, text);
  seenRecord seen;
  const Status read = readJSON(path, seen);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(seen.Sequence, 3u);

  for (const std::string& after : {std::string(" "), std::string("garbage"), std::string(100000, '}')}) {
    WriteFile(path, text + after);
    const Status longer = readJSON(path, seen);
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().message(), "record file too large");
  }
}

TEST_F(RecordFileTest, AValueRunningPastTheReadLimitFailsToDecode) {
  const auto path = dir() / "active.json";
  // 200000 bytes: a well-formed record whose value is cut short by the limit.
  const std::string head = R"({"signed":")";
  const std::string tail = R"(","pending":false})";
  WriteFile(path, head + std::string(200000 - head.size() - tail.size(), 'A') + tail);
  ASSERT_EQ(fs::file_size(path), 200000u);
  record active;
  EXPECT_FALSE(readJSON(path, active));
}

// The bytes this process has read so far, as the kernel counts them.
std::uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

TEST_F(RecordFileTest, AHugeFileIsRefusedAfterOneByteMoreThanTheLimit) {
  const auto path = dir() / "active.json";
  WriteFile(path, "");
  fs::resize_file(path, std::uintmax_t{1} << 34);  // 16 GiB of zero bytes, sparse: none on disk
  const std::uint64_t before = BytesRead();
  auto data = ReadBounded(path, kRecordReadLimit);
  const std::uint64_t read = BytesRead() - before;
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message(), "record file too large");
  // The first look at /proc/self/io counts too: a few hundred bytes.
  EXPECT_GE(read, kRecordReadLimit + 1);
  EXPECT_LT(read, kRecordReadLimit + 1 + 4096);
}

}  // namespace
}  // namespace updater
