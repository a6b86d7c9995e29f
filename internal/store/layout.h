#ifndef UPDATER_INTERNAL_STORE_LAYOUT_H_
#define UPDATER_INTERNAL_STORE_LAYOUT_H_

// The names of the entries under the installation root, and the modes of
// what the updater creates there. Each name is spelled once, here.

#include "internal/platform/mode.h"

namespace updater {

// Directly under the root.
inline constexpr const char* kLockFile = "update.lock";
inline constexpr const char* kActiveFile = "active.json";
inline constexpr const char* kSeenFile = "seen.json";
inline constexpr const char* kFailedFile = "failed.json";
inline constexpr const char* kVersionsDirectory = "versions";
inline constexpr const char* kRunsDirectory = "runs";
inline constexpr const char* kDownloadsDirectory = "downloads";
// The diagnostic log and its one older generation.
inline constexpr const char* kLogFile = "updater.log";
inline constexpr const char* kOldLogFile = "updater.log.1";

// Inside `versions`: staging directories of a prepare run.
inline constexpr const char* kStagingPrefix = ".incomplete-";
// Inside a version directory: the signed envelope as received, and run markers.
inline constexpr const char* kReleaseManifestFile = "release.manifest";
inline constexpr const char* kRunMarkerPrefix = ".run-";
// Inside `runs`: one launch's scratch directory, and the receipt in it.
inline constexpr const char* kLaunchPrefix = "launch-";
inline constexpr const char* kReceiptFile = "receipt.json";
// Inside `downloads`: the received prefix of one archive, named by its
// sha256 and this suffix, and the record of how much of it is trusted.
inline constexpr const char* kPartSuffix = ".part";
inline constexpr const char* kPartRecordFile = "part.json";
// What fetching only the changed parts of an archive received: "<sha256>.ranges" and its record.
inline constexpr const char* kRangesSuffix = ".ranges";
inline constexpr const char* kRangesRecordFile = "ranges.json";
// Beside any file atomicJSON writes: its temporary name.
inline constexpr const char* kRecordTempPrefix = ".record-";

// Everything the updater creates is private to the user, except the unpacked
// release files.
inline constexpr platform::Mode kPrivateFileMode = platform::Mode::kPrivateRecord;
inline constexpr platform::Mode kPrivateDirectoryMode = platform::Mode::kPrivateDirectory;

}  // namespace updater

#endif  // UPDATER_INTERNAL_STORE_LAYOUT_H_
