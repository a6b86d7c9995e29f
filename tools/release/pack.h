#ifndef UPDATER_TOOLS_RELEASE_PACK_H_
#define UPDATER_TOOLS_RELEASE_PACK_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/releases/manifest.h"

namespace updater::tool {

struct PackOptions {
  // Whose entry rules hold: "windows-amd64", the stricter set, unless the
  // archive is only ever for "darwin-universal".
  std::string platform = releases::kWindowsPlatform;
  // What else to leave out (ParseIgnore), beside kLeftOut.
  std::vector<std::string> ignore{};
};

// Left out of every archive, in any letter case, wherever they are: version
// control folders and the files operating systems leave in folders.
inline constexpr std::string_view kLeftOut[] = {".git", ".svn", ".hg", ".DS_Store", "Thumbs.db", "desktop.ini"};

// The patterns of an ignore file: one a line; empty lines and lines that
// start with "#" say nothing. "*" stands for any run of characters but "/",
// "?" for one. A pattern without "/" matches a name anywhere ("*.psd"); one
// with a "/" inside matches the path from the top ("art/src", a leading "/"
// is dropped); a final "/" matches directories only ("build/"). What a
// pattern matches is left out with everything below it.
std::vector<std::string> ParseIgnore(std::string_view text);

struct Packed {
  std::uint64_t entries = 0;       // directories and files
  std::int64_t unpacked_size = 0;  // bytes of all files together
  std::int64_t archive_size = 0;
  std::vector<std::string> names{};     // the entries as stored, in archive order
  std::vector<std::string> left_out{};  // what was left out, a directory's name with a final "/"
};

// Writes the contents of `directory` (not the directory itself) to the ZIP
// archive `archive`, replacing it. The same directory always gives the same
// bytes: entries in byte order of their names, directories as entries of
// their own, one fixed time stamp, UNIX modes 0755 for files with an execute
// bit and directories, 0644 for other files, deflated. A file larger than
// kChunkedAbove is deflated with a full flush at every cut of the release
// chunker (chunks.h), so each chunk is a byte range of the archive that
// decodes on its own, or stored when deflate saves nothing; it is deflated
// into a scratch file beside the archive first, so memory stays small
// whatever the file's size. What kLeftOut names and what `options.ignore`
// matches is left out.
//
// Everything the updater would refuse to unpack on `options.platform` is refused
// before anything is written, by the updater's own entry rules, with their
// message (which names the entry, entry_rules.h) for a link, a special file,
// an unsafe or reserved name, a name Windows cannot create (for
// "windows-amd64"), a name that ends in a dot or a space, or a name that
// differs from another one only in letter case; at the top, a name of the
// updater's own files in a version directory, or a name the updater looks
// up (an entry point, the Windows game pack and updater) present only in
// another letter case (see CheckTopLevelNames); more than 30000 entries,
// files that together are larger than a release may unpack, and an archive
// larger than a release may be are refused too.
[[nodiscard]] std::expected<Packed, Error> Pack(const std::filesystem::path& directory,
                                                const std::filesystem::path& archive, const PackOptions& options = {});

}  // namespace updater::tool

#endif  // UPDATER_TOOLS_RELEASE_PACK_H_
