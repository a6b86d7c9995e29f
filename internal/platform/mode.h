#ifndef UPDATER_INTERNAL_PLATFORM_MODE_H_
#define UPDATER_INTERNAL_PLATFORM_MODE_H_

namespace updater::platform {

// What a file or directory the system creates is for; each twin turns it into
// what its OS has. POSIX: 0600, 0700, 0644, 0755 and 0755, exact whatever the
// umask. Windows has no execute bit and the profile already keeps records
// private, so files and directories are created with the default security of
// their parent.
enum class Mode {
  kPrivateRecord,          // a record, lock, marker or key only the user may read
  kPrivateDirectory,       // the root and the directories of the system's own
  kReleaseFile,            // an unpacked release file
  kExecutableReleaseFile,  // an unpacked release file the archive marks executable
  kReleaseDirectory,       // a directory of an unpacked release
};

}  // namespace updater::platform

#endif  // UPDATER_INTERNAL_PLATFORM_MODE_H_
