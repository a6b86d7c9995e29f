/*
 * Follows a signed manifest through Verify: size limit, envelope shape, signature, manifest shape,
 * then the release rules. The fixture prepares a manifest with matching key, payload and
 * signature, and the tests damage one of these at a time and read the resulting message, which
 * tells how far Verify came. The Ed25519 tests use the same route: SignatureHolds wraps a raw key,
 * message and signature in an envelope and asks only whether the failure was the signature one.
 */
#include "internal/releases/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include <rapidjson/document.h>

#include "internal/releases/encode.h"
#include "internal/releases/encoding.h"
#include "tests/support/files.h"
#include "tests/support/signing.h"

namespace updater::releases {
namespace {

constexpr std::string_view kBadSignature = "release signature verification failed";

std::string Envelope(std::string_view key_id, std::string_view payload, std::string_view signature) {
  return Encode(
      envelope{.KeyID = std::string(key_id), .Payload = std::string(payload), .Signature = std::string(signature)});
}

// Folds both outcomes into one string so that a table can list success and failure alike. The
// parentheses keep the success text apart from the error messages.
std::string ErrorOf(std::string_view data, const Keys& keys) {
  const auto manifest = Verify(data, keys);
  return manifest ? std::string("(verified)") : manifest.error().message();
}

class VerifyTest : public ::testing::Test {
 protected:
  // Members are initialized in the order declared, and each later one uses earlier ones, so the
  // order must stay. The signature covers the raw payload bytes, not their base64 form.
  testing::SigningKey key_{"beta"};
  Keys keys_ = key_.Keys();
  Manifest manifest_ = testing::ValidManifest();
  std::string payload_ = testing::ManifestJSON(manifest_);
  std::string payload64_ = EncodeBase64(payload_);
  std::string signature64_ = EncodeBase64(key_.Sign(payload_));
};

TEST_F(VerifyTest, GivesTheSignedManifest) {
  const auto got = Verify(testing::SignedManifest(key_, manifest_), keys_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, manifest_);
}

TEST_F(VerifyTest, RefusesEnvelopesAboveTheSizeLimitBeforeParsing) {
  // Pad the payload's base64 with escaped line breaks, which decoding skips,
  // and the document with white space, to reach exactly the limit.
  const std::string base = Envelope("beta", payload64_, signature64_);
  // If 7 bytes were missing, three escaped line breaks would fill 6 and one trailing space the
  // last. An escape can't be halved, which is why the odd byte goes outside the document.
  const std::size_t missing = kMaxEnvelopeSize - base.size();
  std::string padded = payload64_;
  for (std::size_t i = 0; i < missing / 2; ++i) padded += "\\n";  // two bytes each
  // Written by hand so that the backslashes stay single escapes in the JSON. The size check below
  // also relies on Encode putting the same bytes around the values as this literal, since the
  // missing length was measured on its output.
  const std::string exact = R"({"key_id":"beta","payload":")" + padded + R"(","signature":")" + signature64_ + R"("})" +
                            std::string(missing % 2, ' ');
  ASSERT_EQ(exact.size(), kMaxEnvelopeSize);
  EXPECT_EQ(ErrorOf(exact, keys_), "(verified)");
  EXPECT_EQ(ErrorOf(exact + " ", keys_), "manifest too large");
  // This text is not JSON, so a parse would report an invalid signed manifest. Getting the size
  // message shows that the limit is checked first.
  EXPECT_EQ(ErrorOf(std::string(kMaxEnvelopeSize + 1, 'x'), keys_), "manifest too large");
}

TEST_F(VerifyTest, ChecksShapeThenSignatureThenManifestThenRules) {
  // Has the same id as the fixture's key but is a different key, so its signature fails on the key
  // itself and not on the lookup by id.
  const testing::SigningKey other("beta");
  std::string changed64 = payload64_;
  // Swaps one character for another from the base64 alphabet. The payload still decodes, but to
  // different bytes, so the failure comes from the signature check and not from the decoder.
  changed64[10] = changed64[10] == 'A' ? 'B' : 'A';
  const std::string sig = key_.Sign(payload_);
  const std::string broken_payload64 = payload64_.substr(0, 8) + "\\n" + payload64_.substr(8) + "\\r\\n";
  const std::string broken_signature64 = signature64_.substr(0, 30) + "\\n" + signature64_.substr(30);
  // Signs whatever bytes it is given, which lets the later cases pass the signature check and fail
  // on the manifest inside.
  auto signed_payload = [&](std::string_view payload) { return testing::SignedEnvelope(key_, payload); };
  Manifest schema2 = manifest_;
  schema2.Schema = 2;

  // "null" and "{}" are valid shapes that leave the envelope empty, so they fail at the signature
  // stage. Member names ignore case but key ids do not: "KEY_ID" is accepted while the id "BETA"
  // is refused. An empty expected text means that the message isn't fixed, only the stage.
  const std::pair<std::string, std::string_view> cases[] = {
      // Shape.
      {"", "invalid signed manifest"},
      {"[]", "invalid signed manifest"},
      {R"({"key_id":"beta","payload":")" + payload64_ + R"(","signature":")" + signature64_ + R"(","extra":""})",
       "invalid signed manifest"},
      {Envelope("beta", payload64_, signature64_) + "{}", "invalid signed manifest"},
      {R"({"key_id":1})", "invalid signed manifest"},
      // Signature.
      {"null", kBadSignature},
      {"{}", kBadSignature},
      {Envelope("BETA", payload64_, signature64_), kBadSignature},
      {Envelope("gamma", payload64_, signature64_), kBadSignature},
      {Envelope("beta", payload64_ + "=", signature64_), kBadSignature},
      {Envelope("beta", payload64_, signature64_.substr(1)), kBadSignature},
      {Envelope("beta", payload64_, EncodeBase64(sig.substr(0, 63))), kBadSignature},
      {Envelope("beta", payload64_, EncodeBase64(sig + "x")), kBadSignature},
      {Envelope("beta", payload64_, EncodeBase64(other.Sign(payload_))), kBadSignature},
      {Envelope("beta", changed64, signature64_), kBadSignature},
      {Envelope("beta", payload64_, ""), kBadSignature},
      // Manifest shape.
      {signed_payload("not json"), ""},
      {signed_payload(payload_ + " x"), "trailing JSON data"},
      {signed_payload(payload_ + "{}"), "trailing JSON data"},
      {signed_payload(""), "unexpected end of JSON input"},
      {signed_payload(R"({"schema":1,"extra":2})"), R"(unknown JSON member "extra")"},
      // Rules.
      {testing::SignedManifest(key_, schema2), "unsupported release identity or updater format"},
      {signed_payload("{}"), "unsupported release identity or updater format"},
      // Escaped line breaks inside the base64 texts are skipped.
      {R"({"KEY_ID":"beta","PAYLOAD":")" + broken_payload64 + R"(","SIGNATURE":")" + broken_signature64 + R"("})",
       "(verified)"},
      {Envelope("beta", payload64_, signature64_) + " \t\r\n", "(verified)"},
  };
  for (const auto& [data, want] : cases) {
    const std::string got = ErrorOf(data, keys_);
    // The failure must lie past the signature, so the messages of the earlier stages are ruled out
    // along with success.
    if (want.empty()) {
      EXPECT_NE(got, "(verified)") << data;
      EXPECT_NE(got, kBadSignature) << data;
      EXPECT_NE(got, "invalid signed manifest") << data;
    } else {
      EXPECT_EQ(got, want) << data;
    }
  }
}

// Verifies `signature` over `message` with `public_key` (all hex) through
// Verify: anything but the signature message means the signature held.
bool SignatureHolds(std::string_view public_key, std::string_view message, std::string_view signature) {
  const auto pk = DecodeHex(public_key);
  // A key of another length can't fill PublicKey, so it counts as a signature that does not hold.
  if (!pk || pk->size() != 32) return false;
  PublicKey key;
  std::copy(pk->begin(), pk->end(), key.begin());
  const Keys keys{{"k", key}};
  const std::string data =
      Envelope("k", EncodeBase64(DecodeHex(message).value()), EncodeBase64(DecodeHex(signature).value()));
  // The messages in these vectors are not manifests, so Verify normally still fails after a good
  // signature, only with another message. Hence the comparison with the signature text and not
  // with success.
  return ErrorOf(data, keys) != kBadSignature;
}

// All three are hex text; an empty message is legal and stands for zero bytes.
struct Vector {
  std::string_view public_key, message, signature;
};

// RFC 8032, section 7.1: TEST 1, 2, 3 and SHA(abc).
constexpr Vector kRfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027beceea1ec40a"},
    {"ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2"
     "a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad"
     "9bef1177331a704"},
};

TEST(Ed25519, AcceptsTheRfc8032Vectors) {
  for (const auto& v : kRfc8032) EXPECT_TRUE(SignatureHolds(v.public_key, v.message, v.signature)) << v.signature;
}

// S + L, where L is the order of the group: the same point equation holds,
// but the encoding is not canonical and must be refused.
TEST(Ed25519, RefusesSignaturesWhoseScalarIsNotBelowTheGroupOrder) {
  const std::string l = DecodeHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010").value();
  for (const auto& v : kRfc8032) {
    std::string signature = DecodeHex(v.signature).value();
    unsigned carry = 0;
    // S fills bytes 32 to 63 of the signature. In the first vector 5f + ed = 14c, so 4c is stored
    // and 1 carried into b8 + d3 + 1 = 18c. The casts matter because a signed char would turn
    // bytes above 7f negative.
    for (std::size_t i = 0; i < 32; ++i) {  // little-endian addition of L to S
      const unsigned sum = static_cast<unsigned char>(signature[32 + i]) + static_cast<unsigned char>(l[i]) + carry;
      signature[32 + i] = static_cast<char>(sum & 0xFF);
      carry = sum >> 8;
    }
    // S is below L and L is just above 2^252, so the sum fits in 32 bytes. A carry left over would
    // mean that the altered signature no longer encodes S + L.
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(SignatureHolds(v.public_key, v.message, EncodeHex(signature))) << v.signature;
  }
}

TEST(Ed25519, RefusesSignaturesOfAnyOtherLength) {
  const Vector& v = kRfc8032[1];
  const std::string sig(v.signature);
  // The unchanged signature comes first as a control: it shows that the refusals below are due to
  // length. Cutting to 126 hex digits leaves 63 bytes, and adding "00" makes 65.
  EXPECT_TRUE(SignatureHolds(v.public_key, v.message, sig));
  EXPECT_FALSE(SignatureHolds(v.public_key, v.message, sig.substr(0, 126)));
  EXPECT_FALSE(SignatureHolds(v.public_key, v.message, sig + "00"));
  EXPECT_FALSE(SignatureHolds(v.public_key, v.message, ""));
}

TEST(Ed25519, AgreesWithEveryWycheproofVector) {
  const std::string text =
      testing::ReadFile(std::string(UPDATER_SOURCE_DIR) + "/tests/testdata/wycheproof/ed25519_test.json");
  rapidjson::Document document;
  ASSERT_FALSE(document.Parse(text.c_str()).HasParseError());
  int checked = 0;
  for (const auto& group : document["testGroups"].GetArray()) {
    const std::string public_key = group["publicKey"]["pk"].GetString();
    for (const auto& t : group["tests"].GetArray()) {
      const std::string result = t["result"].GetString();
      ASSERT_NE(result, "acceptable");  // Ed25519 vectors are valid or invalid only
      EXPECT_EQ(SignatureHolds(public_key, t["msg"].GetString(), t["sig"].GetString()), result == "valid")
          << "tcId " << t["tcId"].GetInt() << ": " << t["comment"].GetString();
      ++checked;
    }
  }
  // Without this bound a file with empty groups would pass, as the loops would compare nothing.
  EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace updater::releases
