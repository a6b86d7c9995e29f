#ifndef UPDATER_TOOLS_RELEASE_PUBLISH_H_
#define UPDATER_TOOLS_RELEASE_PUBLISH_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/releases/keys.h"
#include "internal/releases/manifest.h"
#include "tools/release/signing.h"

namespace updater::tool {

struct PublishRequest {
  std::filesystem::path archive;  // a release archive, as Pack makes it
  std::filesystem::path tree;     // the static tree to publish into; created when missing
  std::string base_url;           // where the tree is served: the updater's gateway
  std::string platform;           // "windows-amd64" or "darwin-universal"
  std::string build;              // the studio's build label
  std::uint64_t sequence = 0;     // above the sequence the tree serves now
  // The updater's key set; when given, the signing key must be in it.
  std::optional<releases::Keys> trusted{};
  // The updater's gateway origin (-gateway); when given, the archive's url
  // must pass the updater's origin rule for it.
  std::optional<std::string> gateway{};
  // When given, the new files (archive, entry index, envelope) go here, at
  // the paths they have in the tree, and the tree is only read: a staging
  // copy that holds exactly what to upload.
  std::optional<std::filesystem::path> stage{};
  // Whether to write the patch from the release the tree serves now, when
  // its archive is in the tree.
  bool patch = true;
};

struct Published {
  releases::Manifest manifest;
  std::filesystem::path envelope;                      // the envelope file in the tree
  std::filesystem::path archive;                       // the archive file in the tree
  std::optional<std::filesystem::path> index{};        // its entry index, unless too large to have one
  std::optional<std::filesystem::path> chunk_list{};   // its chunk list, when the index names pages of one
  std::optional<std::filesystem::path> entry_pages{};  // the pages of its index, when it has one
  std::optional<std::filesystem::path> patch{};        // its patch from the release served before, when made
};

// Publishes `request.archive` as the newest release of its platform in the
// tree, signed with `key`. The archive must be one the updater accepts:
// it is unpacked by the updater's own code into a scratch directory, which
// also gives the unpacked size, and must hold what the platform needs.
// The manifest must pass the updater's rules, and the sequence must be above
// the one of the envelope the tree serves now (which must verify with `key`).
// The signing key must be one `request.trusted` trusts (CheckTrusted) and the
// archive's url must be on `request.gateway`'s origin ("artifact origin not
// allowed", as players would read it), both before anything is written.
//
// Nothing is served before it is complete and on disk: the archive is copied
// (and hashed from the copy) under a temporary name, checked, flushed and
// moved to "releases/<platform>/<sequence>-<sha256>.zip", its chunk list
// (chunk_list.h, when it has entries above kChunkedAbove), the entry pages
// the patch file from the release the tree served (when its archive is there) and the signed entry index
// (entry_index.h) that names them written beside it; only then is the envelope written,
// as a whole new file moved over the old one. A crash leaves the tree serving the old release or the new one, never a
// manifest whose archive is missing.
[[nodiscard]] std::expected<Published, Error> Publish(const PublishRequest& request, const SigningKey& key);

}  // namespace updater::tool

#endif  // UPDATER_TOOLS_RELEASE_PUBLISH_H_
