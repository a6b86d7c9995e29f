#ifndef UPDATER_INTERNAL_STORE_LOCK_H_
#define UPDATER_INTERNAL_STORE_LOCK_H_

#include <expected>
#include <filesystem>

#include "internal/base/error.h"
#include "internal/platform/file.h"

namespace updater {

// Takes the update lock on `path` (the root's update.lock), creating the file
// with mode 0600 when missing; it is never truncated or written. The lock
// lasts while the returned file is open and its process lives. A second
// updater never waits: while the lock is held, by another process or by
// another open in this one, the answer is "another update is already
// running" (kind kBusy) at once. An error opening the file passes through unchanged.
[[nodiscard]] std::expected<platform::File, Error> acquire(const std::filesystem::path& path);

}  // namespace updater

#endif  // UPDATER_INTERNAL_STORE_LOCK_H_
