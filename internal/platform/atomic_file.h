#ifndef UPDATER_INTERNAL_PLATFORM_ATOMIC_FILE_H_
#define UPDATER_INTERNAL_PLATFORM_ATOMIC_FILE_H_

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/file.h"

// The one way the system puts a whole file in place: create, flush, rename.
// The data goes to a new temporary file beside the target, is flushed to disk
// and closed, and the temporary file then replaces the target, a move that is
// on disk before Commit returns. Readers, and the target after a crash at any
// moment, see the old or the new content, never a mix or an empty file. Only
// a crash can leave the temporary file behind; Prepare removes those of the
// records under the root.
namespace updater {

// Random temporary names Create tries before it gives up.
inline constexpr int kTempNameTries = 10000;

class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();  // removes the temporary file unless it was committed
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;  // removes the temporary file held before
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // A new temporary file `prefix` followed by random decimal digits in
  // `directory` (the current directory when empty), created exclusively and
  // then given `mode` whatever the umask. Only a clash with an existing name
  // earns another name. The error is the creation's or the mode's.
  [[nodiscard]] static std::expected<AtomicFile, Error> Create(const std::filesystem::path& directory,
                                                               std::string_view prefix, platform::Mode mode);

  // The temporary file, readable once Finish has succeeded.
  const std::filesystem::path& path() const { return temporary_; }

  [[nodiscard]] Status Write(std::span<const std::byte> data) { return file_.Write(data); }
  // Flushes the data to disk and closes the file; the first error wins.
  [[nodiscard]] Status Finish();
  // Finishes if not yet done and moves the file onto `target`, replacing it.
  [[nodiscard]] Status Commit(const std::filesystem::path& target);

 private:
  platform::File file_;
  std::filesystem::path temporary_;  // empty once committed or moved from
  bool finished_ = false;
};

// Makes `text` the whole content of `path` through an AtomicFile in the
// directory of `path`, its name starting with `prefix`, with `mode`. On an error `path` keeps its old
// content and the temporary file is removed. The error is the first of:
// creating the temporary file; its mode; writing or flushing it; closing it;
// the replace.
[[nodiscard]] Status WriteAtomically(const std::filesystem::path& path, std::string_view text, std::string_view prefix,
                                     platform::Mode mode);

}  // namespace updater

#endif  // UPDATER_INTERNAL_PLATFORM_ATOMIC_FILE_H_
