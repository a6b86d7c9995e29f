#ifndef UPDATER_INTERNAL_RELEASES_MESSAGES_H_
#define UPDATER_INTERNAL_RELEASES_MESSAGES_H_

// What players read when a release or its host is not as it should be. The
// updater fails with these texts and the release tool's checks name them, so
// a studio sees before publishing what players would see.

namespace updater::releases {

inline constexpr const char* kSignatureFailed = "release signature verification failed";
inline constexpr const char* kInvalidEnvelope = "invalid signed manifest";
inline constexpr const char* kOtherPlatform = "release is for another platform";
inline constexpr const char* kStaleRelease = "stale or inconsistent release metadata";
inline constexpr const char* kOriginNotAllowed = "artifact origin not allowed";
inline constexpr const char* kDownloadUnavailable = "release download unavailable";
inline constexpr const char* kDeclaredTooLarge = "download exceeds declared size";
inline constexpr const char* kDownloadMismatch = "release hash or length mismatch; current game was kept";

}  // namespace updater::releases

#endif  // UPDATER_INTERNAL_RELEASES_MESSAGES_H_
