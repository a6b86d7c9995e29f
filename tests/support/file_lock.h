// An exclusive lock between test processes, for set-up that only one of
// them at a time may do, such as booting a Wine prefix.
#ifndef UPDATER_TESTS_SUPPORT_FILE_LOCK_H_
#define UPDATER_TESTS_SUPPORT_FILE_LOCK_H_

#include <filesystem>

namespace updater::testing {

// Waits for the lock on `path` (made if missing) and holds it until destroyed.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Whether the lock was taken; false when the file could not be opened or locked.
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace updater::testing

#endif  // UPDATER_TESTS_SUPPORT_FILE_LOCK_H_
