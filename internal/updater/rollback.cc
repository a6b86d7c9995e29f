// Rollback to the previous release, and the run marker of the game that asks
// for an update.

#include "internal/platform/fs.h"
#include "internal/updater/layout.h"
#include "internal/updater/record_file.h"
#include "internal/updater/records.h"
#include "internal/updater/run_marker.h"
#include "internal/updater/updater.h"

namespace updater {

Status Updater::restore(const record& active, const releases::Manifest& failed) const {
  // Remembering the failed release keeps prepare from offering it again, but
  // the rollback matters more and goes on without it.
  (void)atomicJSON(Root / kFailedFile, seenRecord{.Sequence = failed.Sequence, .Hash = failed.SHA256});

  if (active.Previous.data.empty()) return platform::Remove(Root / kActiveFile);
  // Not verified here: every reader of active.json verifies it.
  record previous;
  previous.Signed = active.Previous;
  return atomicJSON(Root / kActiveFile, previous);
}

Status Updater::RegisterProcess(std::uint64_t current, std::int64_t parent) const {
  if (parent <= 0) return {};
  // Without a usable active release there is nothing the caller runs that
  // cleanup could take away.
  auto active = Active();
  if (!active || active->Sequence != current) return {};
  return writeRunMarker(active->Directory, parent);
}

}  // namespace updater
