/*
 * Small file helpers for the release tool: a bounded read, an exclusive write, and names for
 * temporary files and directories. They keep no state.
 */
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
    // Checked before appending, so `data` never grows past the limit. With a limit of 10, a file
    // of 10 bytes is returned and one of 11 refused.
    if (static_cast<std::int64_t>(data.size() + *n) > limit) {
      return Fail(platform::PathText(path) + ": larger than " + std::to_string(limit) + " bytes");
    }
    data.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return data;
}

Status WriteNewFile(const std::filesystem::path& path, std::string_view data, platform::Mode mode) {
  auto file = platform::File::CreateExclusive(path, mode);
  if (!file) return Fail(file.error());
  auto written = file->Write(std::as_bytes(std::span(data.data(), data.size())));
  if (written) written = file->Sync();
  // The file is closed even after a failed write, and before the removal. The first error is the
  // one reported; a close error counts only when writing and syncing succeeded.
  auto closed = file->Close();
  if (written && !closed) written = std::move(closed);
  // A failed CreateExclusive has returned earlier, so this removes only a file created here.
  if (!written) (void)platform::Remove(path);
  return written;
}

std::string TemporaryPrefix(const std::filesystem::path& target) {
  return "." + platform::PathText(target.filename()) + ".tmp-";
}

std::expected<std::filesystem::path, Error> MakeScratchDirectory(std::string_view prefix) {
  std::error_code code;
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(code);
  if (code) return Fail("temporary directory: " + code.message());
  return platform::MakeUniqueDirectory(temporary, prefix, platform::Mode::kPrivateDirectory);
}

}  // namespace updater::tool
