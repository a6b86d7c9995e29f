#include "tools/release/trust.h"

#include "internal/flags/quote.h"
#include "internal/releases/decode.h"
#include "internal/releases/encoding.h"
#include "internal/releases/envelope.h"

namespace updater::tool {
namespace {

constexpr std::size_t kSignatureSize = 64;

// The key IDs of `keys`, quoted, for a message.
std::string IDs(const releases::Keys& keys) {
  std::string ids;
  for (const auto& [id, ignored] : keys) ids += (ids.empty() ? "" : ", ") + Quote(id);
  return ids;
}

std::string NotInSet(std::string_view id, const releases::Keys& keys) {
  return "key ID " + Quote(id) + " is not in the updater's key set (it holds " + IDs(keys) +
         "): sign with -key-id and the key of an ID the set holds, or build the updater with a key set that holds "
         "this key (keygen prints one)";
}

}  // namespace

Status CheckTrusted(const SigningKey& key, const releases::Keys& trusted) {
  const auto found = trusted.find(key.id());
  if (found == trusted.end()) return Fail(NotInSet(key.id(), trusted));
  if (found->second != key.public_key()) {
    return Fail("the updater's key set holds another key under key ID " + Quote(key.id()) +
                ", so players would refuse this key's signatures (\"release signature verification failed\"): sign "
                "with the private key of that ID, or build the updater with this key's set (keygen prints it)");
  }
  return {};
}

std::string ExplainSignature(std::string_view data, const releases::Keys& trusted) {
  const std::string damaged = "the envelope is damaged (";
  const std::string republish = "): publish the release again and upload the envelope whole";
  releases::envelope document;
  if (auto decoded = releases::Decode(data, document); !decoded) {
    return damaged + "not a signed envelope: " + decoded.error().message() + republish;
  }
  const auto payload = releases::DecodeBase64(document.Payload);
  const auto signature = releases::DecodeBase64(document.Signature);
  if (!payload || !signature || signature->size() != kSignatureSize) {
    return damaged + (payload ? "its signature" : "its payload") + " is not valid base64 of the right length" +
           republish;
  }
  if (!trusted.contains(document.KeyID)) return NotInSet(document.KeyID, trusted);
  return "the signature does not match the key the updater's key set holds under key ID " + Quote(document.KeyID) +
         ": the envelope was signed with another key or changed after signing; publish again with the private key "
         "of that ID";
}

}  // namespace updater::tool
