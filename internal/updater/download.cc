#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "internal/platform/file.h"
#include "internal/releases/sha256.h"
#include "internal/updater/client.h"
#include "internal/updater/layout.h"
#include "internal/updater/updater.h"

namespace updater {

namespace {

constexpr const char* kOriginNotAllowed = "artifact origin not allowed";
constexpr const char* kInterrupted = "download interrupted; current game was kept";
constexpr const char* kUnavailable = "release download unavailable";
constexpr const char* kDeclaredTooLarge = "download exceeds declared size";
constexpr const char* kOversized = "oversized download";
constexpr const char* kMismatch = "release hash or length mismatch; current game was kept";

constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// Written data is handed to the disk in steps of this size while the
// transfer goes on, so the flush at the end finds little left to do.
constexpr std::int64_t kWritebackStep = std::int64_t{8} << 20;

// Takes in the archive: refuses more than the manifest's size, and writes and
// hashes each read in the same pass, so the file is never read back.
class ArchiveWriter final : public ResponseReader {
 public:
  ArchiveWriter(const std::filesystem::path& path, const ProgressFunc& progress,
                const releases::Manifest& manifest)
      : path_(path), progress_(progress), manifest_(manifest) {}

  Status Begin(const Response& response) override {
    if (response.status != 200) return Fail(kUnavailable);
    if (response.content_length > manifest_.Size) return Fail(kDeclaredTooLarge);
    auto file = platform::File::CreateExclusive(path_, kPrivateFileMode);
    if (!file) return Fail(std::move(file.error()));
    file_ = std::move(*file);
    return {};
  }

  Status Read(std::span<const std::byte> data) override {
    total_ += static_cast<std::int64_t>(data.size());
    if (total_ > manifest_.Size) return Fail(kOversized);
    if (auto written = file_.Write(data); !written) return written;
    hash_.Update(data);
    if (total_ - written_back_ >= kWritebackStep) {
      file_.StartWriteback(written_back_, total_ - written_back_);
      written_back_ = total_;
    }
    // The interval runs from the end of the previous report: a slow
    // receiver of progress does not get called back to back.
    if (!last_report_ || Clock::now() - *last_report_ > kProgressInterval) {
      if (progress_) progress_("downloading", total_, manifest_.Size);
      last_report_ = Clock::now();
    }
    return {};
  }

  // At the end of the stream: the exact length and digest, then the file on
  // stable storage and closed, the first error kept.
  Status Finish() {
    if (total_ != manifest_.Size || hash_.HexDigest() != manifest_.SHA256) return Fail(kMismatch);
    Status synced = file_.Sync();
    Status closed = file_.Close();
    return synced ? closed : synced;
  }

 private:
  using Clock = std::chrono::steady_clock;

  const std::filesystem::path& path_;
  const ProgressFunc& progress_;
  const releases::Manifest& manifest_;
  platform::File file_;
  releases::Sha256 hash_;
  std::int64_t total_ = 0;
  std::int64_t written_back_ = 0;
  std::optional<Clock::time_point> last_report_;  // none: the first read is reported at once
};

}  // namespace

Status Updater::download(const Context& ctx, const std::filesystem::path& path, const ProgressFunc& progress,
                         const releases::Manifest& manifest) const {
  const auto url = releases::ParseUrl(manifest.URL);
  if (!url || !allowed(*url)) return Fail(kOriginNotAllowed);
  ArchiveWriter writer(path, progress, manifest);
  if (auto got = client().Get(ctx, manifest.URL, writer); !got) {
    if (got.error().stage == RequestError::Stage::kSend) return Fail(kInterrupted);
    return Fail(std::move(got.error().error));
  }
  return writer.Finish();
}

}  // namespace updater
