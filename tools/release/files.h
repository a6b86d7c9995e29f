#ifndef UPDATER_TOOLS_RELEASE_FILES_H_
#define UPDATER_TOOLS_RELEASE_FILES_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/file.h"

namespace updater::tool {

// The whole contents of `path`, refused with "<path>: larger than <limit>
// bytes" past `limit`, so a wrong argument never fills the memory.
[[nodiscard]] std::expected<std::string, Error> ReadFile(const std::filesystem::path& path, std::int64_t limit);

// A file that appears at its target whole or not at all: it is written under
// a temporary name beside the target (".<name>.tmp-<random>"), flushed to
// disk and closed by Finish, and moved over the target by Commit, which
// flushes the directory too. Until Commit succeeds the temporary file is
// removed when the object goes, so a failure leaves the target as it was.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile();
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;  // removes the file held before
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  [[nodiscard]] static std::expected<PendingFile, Error> Create(const std::filesystem::path& target, platform::Mode mode);

  // The temporary file, readable once Finish has succeeded.
  const std::filesystem::path& path() const { return temporary_; }

  [[nodiscard]] Status Write(std::span<const std::byte> data) { return file_.Write(data); }
  // Flushes the data to disk and closes the file.
  [[nodiscard]] Status Finish();
  // Finishes if not yet done and moves the file to `target`.
  [[nodiscard]] Status Commit(const std::filesystem::path& target);

 private:
  platform::File file_;
  std::filesystem::path temporary_;  // empty once committed or moved from
  bool finished_ = false;
};

// Writes `data` to a new file at `path` that must not exist yet, with `mode`,
// and flushes it to disk. A file that could not be written whole is removed.
[[nodiscard]] Status WriteNewFile(const std::filesystem::path& path, std::string_view data, platform::Mode mode);

// Puts `data` at `path` as a PendingFile with `mode`.
[[nodiscard]] Status WriteFileAtomically(const std::filesystem::path& path, std::string_view data, platform::Mode mode);

}  // namespace updater::tool

#endif  // UPDATER_TOOLS_RELEASE_FILES_H_
