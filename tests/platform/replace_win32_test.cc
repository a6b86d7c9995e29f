// A record replaced while another process keeps opening it to read it: the
// game library polls the updater's status file, the updater polls the game's
// receipt. Windows refuses a replace while the target is open in another
// process, even one that shares delete access; the replace tries again for a
// bounded time, so none is lost. The readers here read ten times as often as
// the game library does; one that never paused would hold the file nearly all
// the time, which no reader of a record does.
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/atomic_file.h"
#include "internal/platform/file.h"
#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/platform/win32.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace updater::platform {
namespace {

using testing::ChildProcess;
using testing::TempDirTest;

constexpr int kReplaces = 300;
constexpr DWORD kReadInterval = 10;  // milliseconds; the game library waits 100

// Opens PATH every 10 ms until STOP exists, each time for one read: with
// "library" as the game library reads its status file (ReadRegularFile,
// sharing read, write and delete); with "scanner" as a reader that shares no
// delete access (std::ifstream, a virus scanner). Creates STARTED once it has
// read the file once. Exit 1 when a read saw anything but a whole record.
int PollRecord(const std::vector<std::string>& args) {
  const auto path = PathFromText(args.at(1));
  const auto stop = PathFromText(args.at(2));
  bool started = false;
  while (!Exists(stop)) {
    std::string text;
    if (args.at(0) == "library") {
      auto read = ReadRegularFile(path, 4096);
      if (!read) continue;
      text = std::move(*read);
    } else {
      const HANDLE file =
          ::CreateFileW(win32::Widen(args.at(1)).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) continue;
      char buffer[4096];
      DWORD size = 0;
      const BOOL read = ::ReadFile(file, buffer, sizeof buffer, &size, nullptr);
      ::CloseHandle(file);
      if (!read) return 1;
      text.assign(buffer, size);
    }
    if (!text.starts_with("record ")) return 1;
    if (!started) {
      started = true;
      if (!File::CreateExclusive(PathFromText(args.at(3)), Mode::kPrivateRecord)) return 1;
    }
    ::Sleep(kReadInterval);
  }
  return 0;
}

const bool kPollRole = testing::RegisterChildRole("poll-record", PollRecord);

class HeldReplaceTest : public TempDirTest {};

TEST_F(HeldReplaceTest, NoReplaceIsLostWhileAnotherProcessKeepsReadingTheRecord) {
  for (const std::string reader : {"library", "scanner"}) {
    SCOPED_TRACE(reader);
    const auto record = dir() / (reader + ".json");
    const auto stop = dir() / (reader + ".stop");
    const auto started = dir() / (reader + ".started");
    ASSERT_TRUE(WriteAtomically(record, "record 0", ".record-", Mode::kPrivateRecord));
    ChildProcess poller =
        ChildProcess::Run("poll-record", {reader, PathText(record), PathText(stop), PathText(started)});
    while (!Exists(started)) std::this_thread::yield();  // the reader is at work

    int lost = 0;
    std::string last_error;
    for (int i = 1; i <= kReplaces; ++i) {
      if (auto written = WriteAtomically(record, "record " + std::to_string(i), ".record-", Mode::kPrivateRecord);
          !written) {
        ++lost;
        last_error = written.error().message();
      }
    }
    ASSERT_TRUE(File::CreateExclusive(stop, Mode::kPrivateRecord));
    EXPECT_EQ(poller.Wait().code, 0) << "the reader saw a partial record";
    EXPECT_EQ(lost, 0) << "of " << kReplaces << " replaces; last: " << last_error;
    auto final = ReadRegularFile(record, 4096);
    ASSERT_TRUE(final);
    EXPECT_EQ(*final, "record " + std::to_string(kReplaces));
  }
}

}  // namespace
}  // namespace updater::platform
