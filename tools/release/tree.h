#ifndef UPDATER_TOOLS_RELEASE_TREE_H_
#define UPDATER_TOOLS_RELEASE_TREE_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/platform/mode.h"

// The static tree that a release host serves: the paths a client asks for
// are the tree's paths, so any HTTPS static file host can serve it.
//
//   <tree>/api/v1/releases/beta/<platform>               the signed envelope
//   <tree>/releases/<platform>/<sequence>-<sha256>.zip   the archive
//   <tree>/releases/<platform>/<sequence>-<sha256>.zip.index   its signed entry index
//   <tree>/releases/<platform>/<sequence>-<sha256>.zip.entries its entry pages, which the index names
//   <tree>/releases/<platform>/<sequence>-<sha256>.zip.chunks  its chunk list, when it has large entries
//
// Archive names carry the sequence and the hash, so a published archive is
// never replaced by another under the same name, and caches may keep it forever.
namespace updater::tool {

// Where the updater asks for the newest manifest, below the gateway.
inline constexpr std::string_view kManifestDirectory = "api/v1/releases/beta";

// Files and directories of a tree are for the web server to read.
inline constexpr platform::Mode kTreeFileMode = platform::Mode::kReleaseFile;
inline constexpr platform::Mode kTreeDirectoryMode = platform::Mode::kReleaseDirectory;

// The entry point of a release for `platform` ("windows-amd64" or "darwin-universal").
std::string EntrypointOf(std::string_view platform);

// The envelope of `platform` in `tree`.
std::filesystem::path EnvelopePath(const std::filesystem::path& tree, std::string_view platform);

// Where the entry index of the archive at `archive` lies: its name with the
// index suffix, as its URL is the archive's.
std::filesystem::path EntryIndexPath(const std::filesystem::path& archive);

// Where the chunk list of the archive at `archive` lies: its name with the
// chunk list suffix, as its URL is the archive's.
std::filesystem::path ChunkListPath(const std::filesystem::path& archive);

// Where the entry pages of the archive at `archive` lie, likewise.
std::filesystem::path EntryPagesPath(const std::filesystem::path& archive);
// Its patch file from the release before (releases/patch_file.h).
std::filesystem::path PatchFilePath(const std::filesystem::path& archive);

// The archive's path relative to the tree, with "/" separators: the text that
// follows the base URL in the manifest's url.
std::string ArchiveName(std::string_view platform, std::uint64_t sequence, std::string_view sha256);

}  // namespace updater::tool

#endif  // UPDATER_TOOLS_RELEASE_TREE_H_
