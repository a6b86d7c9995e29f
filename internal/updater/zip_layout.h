#ifndef UPDATER_INTERNAL_UPDATER_ZIP_LAYOUT_H_
#define UPDATER_INTERNAL_UPDATER_ZIP_LAYOUT_H_

#include <filesystem>

#include "internal/platform/error.h"
#include "internal/updater/zip_archive.h"

namespace updater {

// Whether the entries that the central directory of `archive` (opened from
// `path`) lists can lie side by side in that file. Each entry needs at least
// a local header (30 bytes and its name) followed by its compressed data, and
// a central record (46 bytes and its name); the end record needs 22 bytes.
// Entries that share or overlap their data, and compressed sizes that run
// past the file, cannot fit; libzip opens such archives, and its own
// consistency mode also refuses well-formed ones (it compares extra fields
// byte for byte), so we count ourselves. Extra fields, comments and data
// descriptors are not counted: every well-formed archive passes. Fails with
// the reader's "Zip archive inconsistent".
[[nodiscard]] Status CheckLayout(const ZipArchive& archive, const std::filesystem::path& path);

}  // namespace updater

#endif  // UPDATER_INTERNAL_UPDATER_ZIP_LAYOUT_H_
