// The active release: the version directory of a release, and the query for
// the release that active.json names.

#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/releases/envelope.h"
#include "internal/store/installation.h"
#include "internal/store/layout.h"
#include "internal/store/record_file.h"
#include "internal/store/records.h"

namespace updater {

namespace {
constexpr const char* kInvalidInstalledRecord = "invalid installed release record";
}  // namespace

// Verify has checked that SHA256 holds 64 characters.
std::filesystem::path Installation::directory(const releases::Manifest& manifest) const {
  constexpr std::size_t kHashPrefix = 16;
  return Root / kVersionsDirectory /
         platform::PathFromText(std::to_string(manifest.Sequence) + "-" + manifest.SHA256.substr(0, kHashPrefix));
}

std::expected<Result, Error> Installation::Active() const {
  record active;
  if (auto read = readJSON(Root / kActiveFile, active); !read) return Fail(std::move(read.error()));
  // Only what carries a valid signature is trusted; why it does not verify
  // is not the caller's concern.
  auto manifest = releases::Verify(active.Signed.data, Keys);
  if (!manifest || manifest->Platform != Platform) return Fail(kInvalidInstalledRecord);

  const auto version = directory(*manifest);
  // A directory counts: the macOS entry point is an application bundle.
  const auto entrypoint = version / platform::PathFromText(manifest->Entrypoint);
  if (auto entry = platform::Stat(entrypoint, platform::FollowLinks::kYes); !entry) {
    return Fail(std::move(entry.error()));
  }
  return Result{
      .State = "ready",
      .Directory = platform::PathText(version),
      .Sequence = manifest->Sequence,
      .Build = manifest->Build,
      .Entrypoint = manifest->Entrypoint,
  };
}

}  // namespace updater
