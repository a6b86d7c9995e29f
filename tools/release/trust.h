#ifndef UPDATER_TOOLS_RELEASE_TRUST_H_
#define UPDATER_TOOLS_RELEASE_TRUST_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/releases/keys.h"
#include "tools/release/signing.h"

namespace updater::tool {

// Whether the updater's key set `trusted` (the JSON the updater is built
// with) trusts `key` under its key ID. Two refusals, each saying what to do:
// a key ID the set does not hold, and a set that holds another public key
// under that ID (every signature of `key` would then fail on the players'
// side with "release signature verification failed").
[[nodiscard]] Status CheckTrusted(const SigningKey& key, const releases::Keys& trusted);

// Why the envelope `data`, which releases::Verify refused with "release
// signature verification failed" or "invalid signed manifest", does not
// verify with `trusted`, in words that say what to do: the envelope is
// damaged (not an envelope, or bad base64), its key ID is not in the set, or
// its signature does not match the key the set holds under that ID.
std::string ExplainSignature(std::string_view data, const releases::Keys& trusted);

}  // namespace updater::tool

#endif  // UPDATER_TOOLS_RELEASE_TRUST_H_
