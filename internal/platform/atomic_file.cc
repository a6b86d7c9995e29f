/*
 * Fills a file under a temporary name, then moves it over the target. Create, Write and Commit run
 * in that order, and Commit calls Finish itself. A non-empty temporary_ marks a file still to be
 * removed, so error paths leave cleanup to the destructor.
 */
#include "internal/platform/atomic_file.h"

#include <utility>

#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/platform/system.h"

namespace updater {

namespace fs = std::filesystem;

AtomicFile::~AtomicFile() {
  if (temporary_.empty()) return;
  (void)file_.Close();
  (void)platform::Remove(temporary_);
}

// The source path is emptied explicitly: a moved-from path may keep its text, and both destructors
// would then remove the file.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : file_(std::move(other.file_)), temporary_(std::exchange(other.temporary_, {})), finished_(other.finished_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    AtomicFile old(std::move(*this));
    file_ = std::move(other.file_);
    temporary_ = std::exchange(other.temporary_, {});
    finished_ = other.finished_;
  }
  return *this;
}

std::expected<AtomicFile, Error> AtomicFile::Create(const fs::path& directory, std::string_view prefix,
                                                    platform::Mode mode) {
  AtomicFile atomic;
  for (int attempt = 1;; ++attempt) {
    const fs::path temp =
        directory / platform::PathFromText(std::string(prefix) + std::to_string(platform::RandomUint32()));
    auto file = platform::File::CreateExclusive(temp, mode);
    if (file) {
      // Set only once creation succeeded, so the destructor cannot remove a file that already had
      // this name.
      atomic.temporary_ = temp;
      atomic.file_ = std::move(*file);
      break;
    }
    // The create error does not say whether the name was taken, so the name
    // is looked up, links not followed.
    if (attempt == kTempNameTries || !platform::Stat(temp, platform::FollowLinks::kNo)) return Fail(file.error());
  }
  if (auto moded = atomic.file_.SetMode(mode); !moded) return Fail(moded.error());
  return atomic;
}

Status AtomicFile::Finish() {
  if (finished_) return {};
  Status done = file_.Sync();
  // Runs even when the sync failed, so the handle does not stay open.
  Status closed = file_.Close();
  if (done && !closed) done = std::move(closed);
  if (done) finished_ = true;
  return done;
}

Status AtomicFile::Commit(const fs::path& target) {
  if (Status finished = Finish(); !finished) return finished;
  if (Status replaced = platform::Replace(temporary_, target); !replaced) return replaced;
  // Cleared only after the move, so a failed replace still gets its temporary file removed.
  temporary_.clear();
  return {};
}

Status WriteAtomically(const fs::path& path, std::string_view text, std::string_view prefix, platform::Mode mode) {
  // Sharing the target's directory keeps the rename within one file system; for "a.txt" the parent
  // path is empty.
  auto file = AtomicFile::Create(path.parent_path(), prefix, mode);
  if (!file) return Fail(std::move(file.error()));
  if (Status written = file->Write(std::as_bytes(std::span(text))); !written) return written;
  return file->Commit(path);
}

}  // namespace updater
