#ifndef UPDATER_INTERNAL_UPDATER_FETCH_PATCH_H_
#define UPDATER_INTERNAL_UPDATER_FETCH_PATCH_H_

#include <filesystem>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/releases/entry_index.h"
#include "internal/releases/manifest.h"
#include "internal/service/client.h"
#include "internal/service/progress.h"
#include "internal/updater/local_chunks.h"
#include "internal/updater/updater.h"

namespace updater {

inline constexpr const char* kNotPatchBase = "installed files are not those the patch applies to";
inline constexpr const char* kPatchMismatch = "patched files do not match the entry index";

// Makes `payload` (a new directory in `staging`) the release of `manifest`
// from the installed release, whose files are `installed`, and the patch
// file the signed `index` names: only when those files are the very files
// the patch applies to (kNotPatchBase, before anything is fetched). The
// patch file is fetched whole, kept under `downloads` as ranges are should
// the transfer break off (then `stopped` is set), and must have the size
// and SHA-256 the index gives; the files it leaves alone are copied, the
// others patched, and together they must make the files the index names
// (kPatchMismatch). The files are on stable storage when it succeeds.
[[nodiscard]] Status BuildFromPatch(const Updater& updater, const Context& ctx, const HttpClient& client,
                                    const std::vector<LocalEntry>& installed, const std::filesystem::path& staging,
                                    const std::filesystem::path& payload, const releases::Manifest& manifest,
                                    const releases::EntryIndex& index, const ProgressFunc& progress, bool& stopped);

}  // namespace updater

#endif  // UPDATER_INTERNAL_UPDATER_FETCH_PATCH_H_
