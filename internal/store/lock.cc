#include "internal/store/lock.h"

#include <utility>

#include "internal/store/layout.h"

namespace updater {

std::expected<platform::File, Error> acquire(const std::filesystem::path& path) {
  auto file = platform::File::OpenOrCreate(path, kPrivateFileMode);
  if (!file) return Fail(std::move(file.error()));
  if (!file->TryLock()) {
    // Why the lock was refused does not matter to the caller: someone else
    // is updating, or could be.
    (void)file->Close();
    return Fail(Error(kAnotherUpdateRunning, Error::Kind::kBusy));
  }
  return file;
}

}  // namespace updater
