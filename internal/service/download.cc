#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "internal/platform/file.h"
#include "internal/releases/messages.h"
#include "internal/releases/sha256.h"
#include "internal/service/client.h"
#include "internal/service/part.h"
#include "internal/service/progress.h"
#include "internal/service/service.h"

namespace updater {

namespace {

constexpr const char* kInterrupted = "download interrupted; current game was kept";
constexpr const char* kOversized = "oversized download";

// Takes in the archive: refuses more than the manifest's size, and writes and
// hashes each read in the same pass, so the file is never read back. The
// bytes go to the part kept under the root: a download that ends early
// leaves them there for the next run to go on from.
class ArchiveWriter final : public ResponseReader {
 public:
  ArchiveWriter(ArchivePart& part, const ProgressFunc& progress, const releases::Manifest& manifest)
      : part_(part),
        manifest_(manifest),
        report_(progress, "downloading", manifest.Size),
        count_step_(ArchivePart::CountStep(manifest.Size)) {}

  // Hashes the bytes the part holds, which count as downloaded as they pass;
  // the request asks for what follows them.
  Status Resume(const Context& ctx) {
    if (auto hashed = part_.Rehash(ctx, hash_, [this](std::int64_t done) { report_(done); }); !hashed) return hashed;
    total_ = written_ = written_back_ = counted_ = part_.length();
    from_part_ = total_ > 0;
    return {};
  }

  // Whether this download went on from a kept part and the host refused to
  // give exactly the rest, or the result was not the archive (the kept bytes
  // or the range's were wrong). The part is then no use for this host.
  bool PartFailed() const { return from_part_ && (refused_ || oversized_ || mismatched_); }

  // Starts over from nothing, after the caller dropped the part.
  void Restart() {
    (void)file_.Close();
    hash_ = releases::Sha256();
    total_ = written_ = written_back_ = counted_ = 0;
    from_part_ = refused_ = oversized_ = mismatched_ = false;
  }

  std::int64_t total() const { return total_; }

  Status Begin(const Response& response) override {
    std::int64_t from = total_;
    if (response.status == 200) {
      from = 0;  // the whole body, whatever was asked for
      from_part_ = false;
    } else if (from == 0 || !IsTheRest(response)) {
      refused_ = from > 0;
      return Fail(releases::kDownloadUnavailable);
    }
    if (response.content_length > manifest_.Size - from) return Fail(releases::kDeclaredTooLarge);
    auto file = part_.OpenAt(from);
    if (!file) return Fail(std::move(file.error()));
    file_ = std::move(*file);
    if (from != total_) {
      hash_ = releases::Sha256();
      total_ = written_ = written_back_ = counted_ = from;
    }
    return {};
  }

  // Exactly the rest of this archive after what is kept: 206, its exact
  // Content-Range and, when declared, its length.
  bool IsTheRest(const Response& response) const {
    const std::string rest = "bytes " + std::to_string(total_) + "-" + std::to_string(manifest_.Size - 1) + "/" +
                             std::to_string(manifest_.Size);
    return response.status == 206 && response.content_range == rest &&
           (response.content_length < 0 || response.content_length == manifest_.Size - total_);
  }

  Status Read(std::span<const std::byte> data) override {
    total_ += static_cast<std::int64_t>(data.size());
    if (total_ > manifest_.Size) {
      oversized_ = true;
      return Fail(kOversized);
    }
    if (auto written = file_.Write(data); !written) return written;
    written_ = total_;
    hash_.Update(data);
    if (total_ - written_back_ >= count_step_ / 2) {
      file_.StartWriteback(written_back_, total_ - written_back_);
      written_back_ = total_;
    }
    if (total_ - counted_ >= count_step_) {
      if (auto counted = part_.Checkpoint(file_, total_); !counted) return counted;
      counted_ = total_;
    }
    report_(total_);
    return {};
  }

  // After a request that failed: what arrived is kept for the next run,
  // unless it cannot be the archive. Keeping is tidying up: its errors do
  // not replace the request's.
  void Stop() {
    if (oversized_) {
      (void)file_.Close();
      part_.Drop();
    } else if (file_.is_open()) {
      (void)part_.Keep(file_, written_);
    }
  }

  // At the end of the stream: the exact length and digest, then the file on
  // stable storage, closed (the first error kept) and moved to `path`. A
  // file that is not the archive is dropped, so it cannot fail the next run too.
  Status Finish(const std::filesystem::path& path) {
    if (total_ != manifest_.Size || hash_.HexDigest() != manifest_.SHA256) {
      (void)file_.Close();
      part_.Drop();
      mismatched_ = true;
      return Fail(releases::kDownloadMismatch);
    }
    // A part that was complete already was flushed before it was counted.
    if (file_.is_open()) {
      Status synced = file_.Sync();
      Status closed = file_.Close();
      if (!synced) return synced;
      if (!closed) return closed;
    }
    return part_.MoveTo(path);
  }

 private:
  ArchivePart& part_;
  const releases::Manifest& manifest_;
  ProgressThrottle report_;
  platform::File file_;
  releases::Sha256 hash_;
  std::int64_t total_ = 0;    // bytes of the archive so far, kept ones included
  std::int64_t written_ = 0;  // of those, the ones in the file
  std::int64_t written_back_ = 0;
  std::int64_t counted_ = 0;  // of those, the ones the part's record counts
  const std::int64_t count_step_;
  bool from_part_ = false;  // the bytes so far began with a kept part
  bool refused_ = false;    // the answer to a range was not the exact rest
  bool oversized_ = false;
  bool mismatched_ = false;
};

// Fetches what the writer still lacks (the rest after a kept part, or the
// whole archive) and finishes the file at `path`.
Status Transfer(const ReleaseService& service, const Context& ctx, ArchiveWriter& writer,
                const std::filesystem::path& path, const releases::Manifest& manifest) {
  if (writer.total() < manifest.Size) {
    // A kept part asks for the rest only; a fresh download asks for no part.
    const auto rest = writer.total() > 0 ? std::optional(ByteRange{.first = writer.total()}) : std::nullopt;
    if (auto got = service.client().Get(ctx, manifest.URL, writer, rest); !got) {
      writer.Stop();
      if (got.error().stage == RequestError::Stage::kSend) {
        // A run that was stopped says so, rather than blaming the network.
        if (auto ended = ctx.Err()) return Fail(std::move(*ended));
        return Fail(kInterrupted);
      }
      return Fail(std::move(got.error().error));
    }
  }
  return writer.Finish(path);
}

}  // namespace

Status ReleaseService::download(const Context& ctx, ArchivePart& part, const std::filesystem::path& path,
                                const ProgressFunc& progress, const releases::Manifest& manifest) const {
  const auto url = releases::ParseUrl(manifest.URL);
  if (!url || !allowed(*url)) return Fail(releases::kOriginNotAllowed);
  ArchiveWriter writer(part, progress, manifest);
  if (auto resumed = writer.Resume(ctx); !resumed) return resumed;
  Status done = Transfer(*this, ctx, writer, path, manifest);
  // A part the host will not go on from, or one that did not make the
  // archive, costs one download of the whole archive, in this run: kept, it
  // would fail every later run the same way.
  if (!done && writer.PartFailed()) {
    writer.Restart();
    part.Drop();
    done = Transfer(*this, ctx, writer, path, manifest);
  }
  return done;
}

}  // namespace updater
