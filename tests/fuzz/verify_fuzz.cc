// Verify with a fixed key set that trusts one key, "beta".
//
// The first byte picks what the rest of the input is:
// - an envelope as the release service would send it: Verify accepts it only
//   when OpenSSL confirms the fixed key's signature over the payload, and then
//   returns the manifest that payload decodes to, which passes Validate; no
//   error about the manifest comes without a valid signature;
// - a payload, signed by the fixed key: Verify gives exactly what Decode and
//   Validate give for it;
// - a payload signed by another key, or by the fixed key under another ID:
//   Verify refuses it as a signature failure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/releases/decode.h"
#include "internal/releases/encode.h"
#include "internal/releases/encoding.h"
#include "internal/releases/envelope.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace updater::fuzz {
namespace {

using releases::Manifest;

constexpr std::string_view kSignatureFailed = "release signature verification failed";
constexpr std::string_view kTooLarge = "manifest too large";
constexpr std::string_view kInvalidEnvelope = "invalid signed manifest";

const releases::Keys& Trusted() {
  static const releases::Keys keys = FixedKeys();
  return keys;
}

// What Verify must give for a payload whose signature is valid.
std::expected<Manifest, Error> Expected(std::string_view payload) {
  Manifest manifest;
  if (Status decoded = releases::Decode(payload, manifest); !decoded) return Fail(decoded.error());
  if (Status valid = manifest.Validate(); !valid) return Fail(valid.error());
  return manifest;
}

std::string Describe(const std::expected<Manifest, Error>& result) {
  return result ? "accepted " + releases::Encode(*result) : "error " + result.error().message();
}

void Envelope(std::string_view data) {
  const auto verified = releases::Verify(data, Trusted());
  if (data.size() > releases::kMaxEnvelopeSize) {
    FUZZ_CHECK(!verified && verified.error().message() == kTooLarge, Describe(verified));
    return;
  }
  if (!verified && (verified.error().message() == kInvalidEnvelope || verified.error().message() == kSignatureFailed)) {
    return;
  }
  // Accepted, or refused for what the payload holds: only with a real signature.
  releases::envelope shape;
  FUZZ_CHECK(releases::Decode(data, shape), Describe(verified));
  FUZZ_CHECK(shape.KeyID == "beta", shape.KeyID);
  const auto payload = DecodeBase64(shape.Payload);
  const auto signature = DecodeBase64(shape.Signature);
  FUZZ_CHECK(payload && signature, Describe(verified));
  FUZZ_CHECK(FixedKeySigned(*payload, *signature), Describe(verified));
  const auto expected = Expected(*payload);
  FUZZ_CHECK(verified.has_value() == expected.has_value(), Describe(verified) + " / " + Describe(expected));
  if (verified) {
    FUZZ_CHECK(*verified == *expected, Describe(verified));
  } else {
    FUZZ_CHECK(verified.error() == expected.error(), Describe(verified) + " / " + Describe(expected));
  }
}

std::string Wrap(std::string_view key_id, std::string_view payload, std::string_view signature) {
  return releases::Encode(releases::envelope{
      .KeyID = std::string(key_id),
      .Payload = releases::EncodeBase64(payload),
      .Signature = releases::EncodeBase64(signature),
  });
}

void SignedPayload(std::string_view payload) {
  const std::string data = Wrap("beta", payload, SignFixed(payload));
  const auto verified = releases::Verify(data, Trusted());
  if (data.size() > releases::kMaxEnvelopeSize) {
    FUZZ_CHECK(!verified && verified.error().message() == kTooLarge, Describe(verified));
    return;
  }
  const auto expected = Expected(payload);
  FUZZ_CHECK(verified.has_value() == expected.has_value(), Describe(verified) + " / " + Describe(expected));
  if (verified) {
    FUZZ_CHECK(*verified == *expected, Describe(verified));
  } else {
    FUZZ_CHECK(verified.error() == expected.error(), Describe(verified) + " / " + Describe(expected));
  }
}

void UntrustedPayload(std::uint8_t how, std::string_view payload) {
  // Another key under the trusted ID, or the trusted key under an ID that is
  // not in the set (one that differs only in letter case among them).
  const std::string data = how % 2 == 0 ? Wrap("beta", payload, SignUntrusted(payload))
                                        : Wrap(how % 4 == 1 ? "Beta" : "beta ", payload, SignFixed(payload));
  const auto verified = releases::Verify(data, Trusted());
  const std::string_view expected = data.size() > releases::kMaxEnvelopeSize ? kTooLarge : kSignatureFailed;
  FUZZ_CHECK(!verified && verified.error().message() == expected, Describe(verified));
}

}  // namespace
}  // namespace updater::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace updater::fuzz;
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view rest = Text(data + 1, size - 1);
  switch (selector % 4) {
    case 0:
    case 1:
      Envelope(rest);
      break;
    case 2:
      SignedPayload(rest);
      break;
    default:
      UntrustedPayload(static_cast<std::uint8_t>(selector >> 2), rest);
      break;
  }
  return 0;
}
