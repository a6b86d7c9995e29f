#include "tools/release/files.h"

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/platform/system.h"

namespace updater::tool {
namespace {

constexpr std::size_t kReadChunk = 1 << 16;
constexpr int kTemporaryNameAttempts = 16;

}  // namespace

std::expected<std::string, Error> ReadFile(const std::filesystem::path& path, std::int64_t limit) {
  auto file = platform::File::OpenRead(path);
  if (!file) return Fail(file.error());
  std::string data;
  std::array<std::byte, kReadChunk> buffer;
  for (;;) {
    auto n = file->Read(buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (static_cast<std::int64_t>(data.size() + *n) > limit) {
      return Fail(platform::PathText(path) + ": larger than " + std::to_string(limit) + " bytes");
    }
    data.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return data;
}

PendingFile::~PendingFile() {
  if (temporary_.empty()) return;
  (void)file_.Close();
  (void)platform::Remove(temporary_);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : file_(std::move(other.file_)), temporary_(std::exchange(other.temporary_, {})), finished_(other.finished_) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    PendingFile old(std::move(*this));
    file_ = std::move(other.file_);
    temporary_ = std::exchange(other.temporary_, {});
    finished_ = other.finished_;
  }
  return *this;
}

std::expected<PendingFile, Error> PendingFile::Create(const std::filesystem::path& target, platform::Mode mode) {
  std::expected<platform::File, Error> file = Fail("no temporary name");
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    const auto name = "." + platform::PathText(target.filename()) + ".tmp-" + std::to_string(platform::RandomUint32());
    file = platform::File::CreateExclusive(target.parent_path() / name, mode);
    // Draw another name only when this one is taken.
    if (file || !platform::Exists(target.parent_path() / name)) break;
  }
  if (!file) return Fail(file.error());
  PendingFile pending;
  pending.temporary_ = file->path();
  pending.file_ = std::move(*file);
  return pending;
}

Status PendingFile::Finish() {
  if (finished_) return {};
  Status done = file_.Sync();
  auto closed = file_.Close();
  if (done && !closed) done = std::move(closed);
  if (done) finished_ = true;
  return done;
}

Status PendingFile::Commit(const std::filesystem::path& target) {
  if (auto finished = Finish(); !finished) return finished;
  if (auto replaced = platform::Replace(temporary_, target); !replaced) return replaced;
  temporary_.clear();
  return {};
}

Status WriteNewFile(const std::filesystem::path& path, std::string_view data, platform::Mode mode) {
  auto file = platform::File::CreateExclusive(path, mode);
  if (!file) return Fail(file.error());
  auto written = file->Write(std::as_bytes(std::span(data.data(), data.size())));
  if (written) written = file->Sync();
  auto closed = file->Close();
  if (written && !closed) written = std::move(closed);
  if (!written) (void)platform::Remove(path);
  return written;
}

Status WriteFileAtomically(const std::filesystem::path& path, std::string_view data, platform::Mode mode) {
  auto file = PendingFile::Create(path, mode);
  if (!file) return Fail(file.error());
  if (auto written = file->Write(std::as_bytes(std::span(data.data(), data.size()))); !written) return written;
  return file->Commit(path);
}

}  // namespace updater::tool
