/*
 * Holds a release description against fixed rules and returns the first failure as an error. The
 * checks run from identity and sizes to hash, URL and entrypoint, so later ones can rely on what
 * earlier ones settled.
 */
#include "internal/releases/manifest.h"

#include "internal/releases/encoding.h"
#include "internal/releases/keys.h"
#include "internal/releases/safe_path.h"
#include "internal/releases/url.h"

namespace updater::releases {
namespace {

constexpr std::int64_t kSchema = 1;
constexpr std::int64_t kMinUpdater = 1;
constexpr const char* kChannel = "beta";
constexpr std::size_t kSHA256Size = 32;
constexpr const char* kWindowsEntrypoint = "Quellstorm.exe";
constexpr const char* kMacEntrypoint = "Quellstorm.app";

bool AllowedURL(std::string_view text) {
  const std::optional<Url> url = ParseUrl(text);
  // ParseUrl accepts other schemes and an empty host, so both are judged here. A port counts as
  // part of the host and is allowed; a lone trailing "?" reads as no query and passes, while
  // "?x=1" fails.
  return url && url->scheme == "https" && !url->host.empty() && !url->has_userinfo && url->query.empty() &&
         url->fragment.empty();
}

}  // namespace

Status Manifest::Validate() const {
  if (Schema != kSchema || Channel != kChannel || Sequence < 1 || Sequence > kMaxSequence || !IsIdentifier(Build)) {
    return Fail("unsupported release identity or updater format");
  }
  if ((Platform != kWindowsPlatform && Platform != kMacPlatform) || MinUpdater != kMinUpdater) {
    return Fail("unsupported release identity or updater format");
  }
  if (Size < 1 || Size > kMaxArchiveSize || UnpackedSize < 1 || UnpackedSize > kMaxUnpackedSize) {
    return Fail("release size outside supported limits");
  }
  if (const auto hash = DecodeHex(SHA256); !hash || hash->size() != kSHA256Size) {
    return Fail("invalid release hash");
  }
  if (!AllowedURL(URL)) return Fail("release URL must be HTTPS without credentials or query");
  if (!SafePath(Entrypoint)) return Fail("invalid entrypoint");
  // Platform is one of the two known values by now, so exactly one of these two checks applies.
  if (Platform == kWindowsPlatform && Entrypoint != kWindowsEntrypoint) return Fail("unexpected Windows entrypoint");
  if (Platform == kMacPlatform && Entrypoint != kMacEntrypoint) return Fail("unexpected Mac entrypoint");
  return {};
}

}  // namespace updater::releases
