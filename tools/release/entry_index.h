#ifndef UPDATER_TOOLS_RELEASE_ENTRY_INDEX_H_
#define UPDATER_TOOLS_RELEASE_ENTRY_INDEX_H_

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/releases/entry_index.h"
#include "internal/releases/manifest.h"
#include "tools/release/chunk_list.h"
#include "tools/release/signing.h"

namespace updater::tool {

// The entry index of the archive at `archive`, which `manifest` describes:
// its central directory as the updater's reader finds it, the SHA-256 of
// every entry's data as the updater's reader unpacks it (CRC-32 and sizes
// checked). Given `pages`, also the chunk list (chunk_list.h) of every
// entry above kChunkedAbove whose data are cut at the chunker's cuts: its
// pages go to `pages` in order and the index's "chunks" names them; without,
// the index names none, as for a release published without a chunk list.
// Given `entry_pages`, the index is paged: all of that goes to the entry
// pages, handed to `entry_pages` in order, and the index names those.
// The archive must already have passed the updater's extraction.
[[nodiscard]] std::expected<releases::EntryIndex, Error> MakeEntryIndex(const std::filesystem::path& archive,
                                                                        const releases::Manifest& manifest,
                                                                        const PageSink& pages = nullptr,
                                                                        const PageSink& entry_pages = nullptr);

// The index signed with `key`, in the form the updater verifies; nothing
// when that exceeds kMaxEntryIndexSize, which only names near the length
// limit in nearly 30000 entries reach: such a release is served whole only.
[[nodiscard]] std::expected<std::optional<std::string>, Error> SignEntryIndex(const releases::EntryIndex& index,
                                                                              const SigningKey& key);

}  // namespace updater::tool

#endif  // UPDATER_TOOLS_RELEASE_ENTRY_INDEX_H_
