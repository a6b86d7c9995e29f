#ifndef UPDATER_INTERNAL_UPDATER_FETCH_CHANGED_H_
#define UPDATER_INTERNAL_UPDATER_FETCH_CHANGED_H_

#include <expected>
#include <filesystem>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/releases/manifest.h"
#include "internal/service/progress.h"
#include "internal/updater/updater.h"

namespace updater {

// Makes `payload` (a new directory in `staging`) the release of `manifest`
// from the active release's files that are unchanged and ranges of the
// archive for the rest, as its signed entry index describes them: the same
// files and modes as unpacking the whole archive. True when done; false,
// with `payload` gone, when the full download must do it (no active
// release, no index or one that does not verify or match, a server that
// ignores ranges, more than half of the archive to fetch, any failure);
// an error when `ctx` ended, or when the transfer of the ranges broke off:
// what arrived is kept under `downloads` and the next run that plans the
// same ranges goes on from there. The files are on stable storage when it
// answers true.
[[nodiscard]] std::expected<bool, Error> FetchChanged(const Updater& updater, const Context& ctx,
                                                      const std::filesystem::path& staging,
                                                      const std::filesystem::path& payload,
                                                      const releases::Manifest& manifest, const ProgressFunc& progress);

}  // namespace updater

#endif  // UPDATER_INTERNAL_UPDATER_FETCH_CHANGED_H_
