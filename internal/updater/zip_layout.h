#ifndef UPDATER_INTERNAL_UPDATER_ZIP_LAYOUT_H_
#define UPDATER_INTERNAL_UPDATER_ZIP_LAYOUT_H_

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/updater/zip_archive.h"

namespace updater {

// What libzip does not tell about the entries of an archive, read from the
// central directory ourselves: the stored names as bytes (libzip turns zero
// bytes into spaces, which would make "a\0../x" the harmless-looking
// "a ../x") and where each entry's local header lies. The directory must list
// the same entries as libzip's view of `archive` (opened from `path`): count,
// and per entry the name, both sizes and the CRC-32. Each entry's local header (at least
// 30 bytes and its name) and compressed data must lie before the central
// directory, apart from every other entry's: archives whose entries share or
// overlap their data, or whose sizes run past it, are refused before anything
// is written. libzip opens such archives, and its own consistency mode also
// refuses archives that real tools write. Fails with the reader's "Zip archive
// inconsistent"; returns the stored names in central-directory order.
[[nodiscard]] std::expected<std::vector<std::string>, Error> CheckLayout(const ZipArchive& archive,
                                                                       const std::filesystem::path& path);

}  // namespace updater

#endif  // UPDATER_INTERNAL_UPDATER_ZIP_LAYOUT_H_
