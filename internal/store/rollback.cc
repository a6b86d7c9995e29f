// Rollback to the previous release.

#include "internal/platform/fs.h"
#include "internal/store/installation.h"
#include "internal/store/layout.h"
#include "internal/store/record_file.h"
#include "internal/store/records.h"

namespace updater {

Status Installation::restore(const record& active, const releases::Manifest& failed) const {
  // Remembering the failed release keeps prepare from offering it again, but
  // the rollback matters more and goes on without it.
  (void)atomicJSON(Root / kFailedFile, seenRecord{.Sequence = failed.Sequence, .Hash = failed.SHA256});

  if (active.Previous.data.empty()) return platform::Remove(Root / kActiveFile);
  // Not verified here: every reader of active.json verifies it.
  record previous;
  previous.Signed = active.Previous;
  return atomicJSON(Root / kActiveFile, previous);
}

}  // namespace updater
