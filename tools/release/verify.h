#ifndef UPDATER_TOOLS_RELEASE_VERIFY_H_
#define UPDATER_TOOLS_RELEASE_VERIFY_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/releases/keys.h"
#include "internal/releases/manifest.h"

namespace updater::tool {

// Unpacks the archive at `archive` into a temporary directory exactly as the
// updater does, with the unpacked-size limit `limit`, checks that it holds
// what `manifest`'s platform needs, and removes the directory again. Returns
// the bytes of all unpacked files, or the updater's own error; when an entry
// breaks the updater's rules on names and types, which entry and why follow
// that message, with a hint to make the archive with `pack`.
[[nodiscard]] std::expected<std::int64_t, Error> TryUnpack(const std::filesystem::path& archive, std::int64_t limit,
                                                           const releases::Manifest& manifest);

// Refuses what the top of a version directory must not hold, naming the
// entry and why: a name of the updater's own files there (its copy of the
// signed release, its run markers: a packed ".run-1" would keep the version
// for good, as process 1 never ends), in any letter case; and a name the
// updater looks up by its exact spelling (`required`) that is present only
// in another letter case, which Windows would accept and other systems not.
// `names` are the top-level names, directories without their "/".
[[nodiscard]] Status CheckTopLevelNames(const std::vector<std::string>& names,
                                        const std::vector<std::string>& required);

// Checks the release that `tree` serves for `platform` the way the updater
// takes it in, and fails with the very message the updater would give:
// the envelope within the answer limit and verified with `keys`, the
// manifest for this platform, its url on the gateway's host and naming a file
// of the tree, that file of exactly the manifest's size and SHA-256, and its
// contents unpacked within `unpacked_size` and holding what the platform needs;
// and the archive's entry index, when there is one, signed with `keys` and
// saying exactly what publish makes of that archive.
//
// `gateway` is the origin the updater would be given (-gateway), which is
// also where the tree is served; without one the manifest's own scheme and
// host stand in. A url under a gateway with a path names the tree's file at
// the rest of its path.
[[nodiscard]] std::expected<releases::Manifest, Error> VerifyRelease(const std::filesystem::path& tree,
                                                                     std::string_view platform,
                                                                     const releases::Keys& keys,
                                                                     std::optional<std::string_view> gateway);

struct VerifiedRelease {
  std::string platform;
  releases::Manifest manifest;
};

// VerifyRelease for `platform`, or for every platform the tree serves when
// none is given. A failure names the platform ("windows-amd64: <message>");
// a directory that serves no release at all fails with "<tree>: not a
// release tree (no <path>)".
[[nodiscard]] std::expected<std::vector<VerifiedRelease>, Error> VerifyTree(const std::filesystem::path& tree,
                                                                            std::optional<std::string_view> platform,
                                                                            const releases::Keys& keys,
                                                                            std::optional<std::string_view> gateway);

// What `tree` holds that fails no player but that the studio should know
// of, one line each: a verified release without an entry index (players
// download the whole archive for every update), a leftover of an unfinished
// write (".<name>.tmp-..."), and an archive above the sequence its
// platform's envelope serves, which no envelope names (an envelope not
// uploaded, or not published).
std::vector<std::string> TreeWarnings(const std::filesystem::path& tree, const std::vector<VerifiedRelease>& verified);

// Why `name`, stored as `stored` (`name` without the "/" of a directory), is
// not a safe path, in the terms of whoever made it.
std::string UnsafeReason(std::string_view stored, std::string_view name);

}  // namespace updater::tool

#endif  // UPDATER_TOOLS_RELEASE_VERIFY_H_
