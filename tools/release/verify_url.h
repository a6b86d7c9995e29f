#ifndef UPDATER_TOOLS_RELEASE_VERIFY_URL_H_
#define UPDATER_TOOLS_RELEASE_VERIFY_URL_H_

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/releases/keys.h"

namespace updater::tool {

struct UrlCheckOptions {
  std::string gateway;                    // the updater's gateway (-gateway): where the envelopes are asked for
  std::optional<std::string> platform{};  // only this one; otherwise every platform the host serves
  releases::Keys keys{};                  // the updater's key set
  std::filesystem::path ca_bundle{};      // trust these CAs instead of the system's (private test hosts)
  bool full = false;                      // also fetch the whole archive and check its SHA-256
  // The tree (or staging copy) just uploaded: the host must serve the envelopes it holds.
  std::optional<std::filesystem::path> tree{};
};

// Checks the live host at `options.gateway` as a player's updater would,
// with the updater's own client (origin and redirect policy, TLS), for each
// platform: "envelope" (an HTTPS answer 200 of at most 65536 bytes, the same
// bytes as the tree's when one is given), "signature" (against the key set),
// "manifest" (the manifest rules, this platform), "origin" (the archive's
// url on the gateway's origin), "archive" (a closed range answered by an
// exact 206 whose Content-Range gives the manifest's size), "entry index"
// (fetched, signed with the key set, naming this archive, its central
// directory the archive's own bytes), and with `full` "sha-256" (the whole
// archive). `print` gets one line per check as it is done ("<platform>:
// <check>: ok ..." or "... warning: ..."). The first failed check ends the
// run: "<platform>: <check>: <what is wrong>; players would see \"<their
// message>\"".
[[nodiscard]] Status VerifyUrl(const Context& ctx, const UrlCheckOptions& options,
                               const std::function<void(const std::string&)>& print);

}  // namespace updater::tool

#endif  // UPDATER_TOOLS_RELEASE_VERIFY_URL_H_
