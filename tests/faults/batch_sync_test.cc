// The unpacked payload's flushes, from the journal of a real extraction with
// each method of BatchSync: by the time Finish returns, every file is on
// stable storage, either flushed itself after its last write (kEachFile, the
// Windows method, whose flushes run beside the extraction) or covered by a
// volume flush after the last write (kVolume). A flush that fails ends the
// extraction with its error. Built only with UPDATER_FAULT_INJECTION.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/fault_injection.h"
#include "internal/platform/file.h"
#include "internal/platform/os.h"
#include "internal/updater/extract.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
namespace fault = platform::fault;
using Method = platform::BatchSync::Method;

// More files than wait at once for the flushing threads.
constexpr int kFiles = 200;
constexpr std::int64_t kLimit = 1 << 20;

class BatchFlushes : public testing::TempDirTest {
 protected:
  void SetUp() override {
    std::vector<testing::ZipItem> items;
    for (int i = 0; i < kFiles; ++i) {
      items.push_back(testing::UnixEntry("d" + std::to_string(i % 7) + "/f" + std::to_string(i),
                                         std::string(static_cast<std::size_t>(i) * 13, 'x')));
    }
    ASSERT_TRUE(testing::WriteZip(archive_, items));
  }

  // Unpacks into a new payload directory and finishes the batch; the first error.
  Status Unpack(Method method) {
    fs::remove_all(payload_);
    fs::create_directory(payload_);
    platform::BatchSync sync(dir(), method);
    if (auto unpacked = extract(archive_, payload_, kLimit, "windows-amd64", &sync); !unpacked) return unpacked;
    return sync.Finish();
  }

  static int OpenDescriptors() {
    return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
  }

  const fs::path archive_ = dir() / "release.zip";
  const fs::path payload_ = dir() / "payload";
  int descriptors_ = 0;
};

TEST_F(BatchFlushes, EveryUnpackedFileIsOnStableStorageWhenFinishReturns) {
  for (const Method method : {Method::kEachFile, Method::kVolume}) {
    if (method == Method::kVolume && !platform::os::CanSyncVolume()) continue;
    SCOPED_TRACE(method == Method::kVolume ? "volume" : "each file");
    fault::StartJournal();
    const Status unpacked = Unpack(method);
    const std::vector<fault::JournalEntry> journal = fault::StopJournal();
    ASSERT_TRUE(unpacked) << unpacked.error().message();

    // Whether each created file's last write is followed by a flush of it or of the volume.
    std::map<fs::path, bool> flushed;
    for (const fault::JournalEntry& entry : journal) {
      switch (entry.step) {
        case fault::Step::kCreate:
        case fault::Step::kWrite:
          flushed[entry.path] = false;
          break;
        case fault::Step::kSync:
          flushed[entry.path] = true;
          break;
        case fault::Step::kSyncVolume:
          for (auto& [path, done] : flushed) done = true;
          break;
        default:
          break;
      }
    }
    EXPECT_EQ(flushed.size(), static_cast<std::size_t>(kFiles));
    for (const auto& [path, done] : flushed) EXPECT_TRUE(done) << path << " is not flushed";
  }
}

TEST_F(BatchFlushes, AFailedFlushEndsTheUnpackingWithItsError) {
  descriptors_ = OpenDescriptors();
  for (const int nth : {1, 60, kFiles}) {
    SCOPED_TRACE(nth);
    fault::Arm({.kind = fault::Kind::kSync, .nth = nth, .error = EIO});
    const Status unpacked = Unpack(Method::kEachFile);
    fault::Disarm();
    ASSERT_FALSE(unpacked);
    EXPECT_TRUE(unpacked.error().message().starts_with("sync " + payload_.string()));
    EXPECT_TRUE(unpacked.error().message().ends_with(std::strerror(EIO))) << unpacked.error().message();
    EXPECT_EQ(OpenDescriptors(), descriptors_) << "a file of the failed batch is still open";
  }
}

}  // namespace
}  // namespace updater
