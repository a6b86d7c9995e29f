#ifndef UPDATER_INTERNAL_RELEASES_PATCH_FILE_H_
#define UPDATER_INTERNAL_RELEASES_PATCH_FILE_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/releases/sha256.h"

// A patch from the release before. Most players update from the release
// just before, and a binary patch of each changed file against its previous
// version costs about what changed, where chunks cost the chunks around
// every change. So the publisher writes, beside the archive at its url
// followed by kPatchFileSuffix, one file that turns the files of the release
// before into the files of this one: a table, then a binary patch
// (binary_patch.h) of each file it makes.
//
// The signed entry index names the file by its size and SHA-256, the
// release it applies to by the digest of that release's files (FilesDigest)
// and the release it makes by the digest of this one's. A client whose
// installed files make the first digest fetches the file whole and builds
// the release: the files the table leaves alone are copied, the others
// patched, and all of them together must make the second digest. So every
// file is bound to the signature without a digest of its own in the table.
namespace updater::releases {

inline constexpr std::string_view kPatchFileSuffix = ".patch";

// What the client reads of the file to find its table; a table for 30,000
// changed files of long names fits.
inline constexpr std::size_t kMaxPatchTable = std::size_t{16} << 20;

// The digest of a release's files: SHA-256 over each regular file, in the
// bytewise order of their names, of its name's length (32-bit), its name
// ("/"-separated, below the release's directory), its size (64-bit, both
// little-endian) and its SHA-256. Directories and modes are not in it: the
// table says them, and what a Windows client cannot read from its files
// (execute bits) does not keep it from a patch.
struct ReleaseFile {
  std::string_view name;
  std::uint64_t size = 0;
  Sha256Digest digest{};
};
Sha256Digest FilesDigest(std::vector<ReleaseFile> files);

// One line of the table.
enum class PatchOp : std::uint8_t {
  kPatch = 1,       // the file `name` of this release, made by the next patch in the file from the
                    // previous release's file of that name, or from nothing when it had none
  kRemove = 2,      // the previous release's file `name` is not in this release
  kDirectory = 3,   // a directory of this release
  kExecutable = 4,  // a file of this release that is executable and left as it was
};

struct PatchRecord {
  PatchOp op = PatchOp::kPatch;
  bool executable = false;   // kPatch: the file made is executable
  std::string name{};        // "/"-separated, without a directory's "/"
  std::uint64_t size = 0;    // kPatch: of the file made
  std::uint64_t length = 0;  // kPatch: of its patch

  friend bool operator==(const PatchRecord&, const PatchRecord&) = default;
};

// The table: the number of records (32-bit), then each record: its op, a
// flags byte (1: executable), the name's length (16-bit) and the name, and
// for kPatch the size made and the patch's length (64-bit). The patches
// follow the table back to back, in the order of their records.
std::string EncodePatchTable(std::span<const PatchRecord> records);

struct PatchTable {
  std::vector<PatchRecord> records;
  std::uint64_t patches = 0;  // where the first patch starts in the file
};

// The table at the start of a patch file of `file_size` bytes, read from
// `head` (its first bytes, up to kMaxPatchTable): whole records of known ops,
// names of 1 to 65535 bytes, and patches that end exactly where the file
// does ("invalid patch file" otherwise). Names are for the entry rules to
// check.
[[nodiscard]] std::expected<PatchTable, Error> ParsePatchTable(std::string_view head, std::uint64_t file_size);

}  // namespace updater::releases

#endif  // UPDATER_INTERNAL_RELEASES_PATCH_FILE_H_
