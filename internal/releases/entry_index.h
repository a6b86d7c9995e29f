#ifndef UPDATER_INTERNAL_RELEASES_ENTRY_INDEX_H_
#define UPDATER_INTERNAL_RELEASES_ENTRY_INDEX_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "internal/base/error.h"
#include "internal/releases/fields.h"
#include "internal/releases/keys.h"

namespace updater::releases {

// Published beside each archive, at the manifest's url followed by this:
// the same host and path, so the same origin policy admits it.
inline constexpr std::string_view kEntryIndexSuffix = ".index";

// Largest signed entry index accepted. A release holds at most 30000
// entries; each takes a central record (46 bytes, a name of at most 240
// bytes, its extra field) and a 32-byte digest, about 350 bytes at worst,
// which base64 makes about 470: 30000 of them fit in 16 MiB.
inline constexpr std::size_t kMaxEntryIndexSize = std::size_t{16} << 20;

// Where every entry of one release archive lies and what it unpacks to,
// signed like the manifest: a client fetches only the entries it does not
// have out of the very same archive. The entries are the archive's own
// central directory, byte for byte, so names, modes and sizes are read by
// the code that reads the archive; `digests` adds the SHA-256 of each
// entry's unpacked bytes, 32 bytes per entry in directory order (a
// directory has the digest of nothing).
struct EntryIndex {
  std::int64_t Schema = 0;
  std::string ArchiveSHA256{};       // the archive's SHA-256, as in its manifest
  std::int64_t ArchiveSize = 0;      // the archive's length, as in its manifest
  std::int64_t DirectoryOffset = 0;  // where the central directory starts: the end of all entries
  std::uint64_t Entries = 0;         // records in `directory`
  Bytes Directory{};                 // the central directory's records
  Bytes Digests{};
  // The chunk list's pages of each large entry (EncodePageRefs, chunks.h);
  // none when the release was published without one.
  Bytes Chunks{};

  // The shape a client relies on: schema 1, an archive of 1 to 2^30 bytes
  // and a 64-digit lower-case hash, the directory within the archive, one
  // digest per entry ("invalid entry index" otherwise). Whether the
  // records parse and meet the entry rules is the reader's to check.
  [[nodiscard]] Status Validate() const;

  static constexpr auto Fields() {
    return std::to_array<Field<EntryIndex>>({
        {"schema", &EntryIndex::Schema},
        {"archive_sha256", &EntryIndex::ArchiveSHA256},
        {"archive_size", &EntryIndex::ArchiveSize},
        {"directory_offset", &EntryIndex::DirectoryOffset},
        {"entries", &EntryIndex::Entries},
        {"directory", &EntryIndex::Directory},
        {"digests", &EntryIndex::Digests},
        {"chunks", &EntryIndex::Chunks, Omit::kWhenEmpty},
    });
  }
};

inline constexpr std::size_t kEntryDigestSize = 32;

// The only way to obtain an EntryIndex: the envelope as Verify checks a
// manifest's (at most kMaxEntryIndexSize bytes: "entry index too large";
// "invalid signed entry index"; "release signature verification failed"),
// then the strict reader and Validate.
[[nodiscard]] std::expected<EntryIndex, Error> VerifyEntryIndex(std::string_view data, const Keys& keys);

}  // namespace updater::releases

#endif  // UPDATER_INTERNAL_RELEASES_ENTRY_INDEX_H_
