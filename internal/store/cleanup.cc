// Removal of version directories that nobody needs any more.

#include <algorithm>
#include <string>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/releases/envelope.h"
#include "internal/store/installation.h"
#include "internal/store/layout.h"
#include "internal/store/records.h"
#include "internal/store/run_marker.h"

namespace updater {
namespace {

// Removes the dead markers of `version` in name order up to the first live
// one. Whether a live marker stopped it: then the directory stays.
bool KeptByLiveMarker(const std::filesystem::path& version) {
  auto listing = platform::ListDirectory(version);
  if (listing.error) return false;  // unreadable: as if there were no markers
  for (const auto& entry : listing.entries) {
    if (!entry.name.starts_with(kRunMarkerPrefix)) continue;
    if (RunMarkerLive(entry.name)) return true;
    (void)platform::Remove(version / platform::PathFromText(entry.name));
  }
  return false;
}

}  // namespace

void Installation::cleanup(const record& committed) const {
  std::vector<std::string> keep;
  for (const auto* bytes : {&committed.Signed, &committed.Previous}) {
    if (auto manifest = releases::Verify(bytes->data, Keys)) {
      keep.push_back(platform::PathText(directory(*manifest).filename()));
    }
  }

  const auto versions = Root / kVersionsDirectory;
  // Whatever the listing produced before an error is still worth tidying.
  for (const auto& entry : platform::ListDirectory(versions).entries) {
    if (entry.type != platform::FileType::kDirectory || std::ranges::find(keep, entry.name) != keep.end()) continue;
    const auto version = versions / platform::PathFromText(entry.name);
    if (KeptByLiveMarker(version)) continue;
    (void)platform::RemoveAll(version);
  }
}

}  // namespace updater
