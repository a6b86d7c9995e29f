#ifndef UPDATER_INTERNAL_RELEASES_ENVELOPE_H_
#define UPDATER_INTERNAL_RELEASES_ENVELOPE_H_

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/releases/fields.h"
#include "internal/releases/keys.h"
#include "internal/releases/manifest.h"

namespace updater::releases {

inline constexpr std::size_t kMaxEnvelopeSize = 65536;

// The signed wrapper of a manifest as the release service sends it.
struct envelope {
  std::string KeyID{};
  std::string Payload{};    // base64 of the manifest document
  std::string Signature{};  // base64 of the Ed25519 signature over the payload bytes

  // Text, not Bytes: bad base64 is a signature failure, not a shape failure.
  static constexpr auto Fields() {
    return std::to_array<Field<envelope>>({
        {"key_id", &envelope::KeyID},
        {"payload", &envelope::Payload},
        {"signature", &envelope::Signature},
    });
  }
};

// The messages of one kind of signed document, and its size limit.
struct EnvelopeRules {
  std::size_t limit = 0;
  const char* too_large = "";  // more than `limit` bytes
  const char* invalid = "";    // not an envelope
};

// The payload of the envelope `data`: at most rules.limit bytes, an envelope
// under the strict reader, and its payload signed (pure Ed25519, canonical S
// only) by the key of `keys` it names, in that order; the first failure
// decides the error, and a bad signature, bad base64 and an unknown key all
// give "release signature verification failed". Nothing of the payload is
// parsed here.
[[nodiscard]] std::expected<std::string, Error> OpenEnvelope(std::string_view data, const Keys& keys,
                                                             const EnvelopeRules& rules);

// The only way to obtain a Manifest: size, envelope shape, signature (pure
// Ed25519, canonical S only), manifest shape and every release rule, in that
// order; the first failure decides the error.
[[nodiscard]] std::expected<Manifest, Error> Verify(std::string_view data, const Keys& keys);

}  // namespace updater::releases

#endif  // UPDATER_INTERNAL_RELEASES_ENVELOPE_H_
