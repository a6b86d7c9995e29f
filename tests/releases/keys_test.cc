/*
 * Checks how ParseKeys turns a JSON object of ids and base64 texts into a key set, and which ids
 * IsIdentifier allows. The faulty inputs are built from one good 32-byte key, so that each differs
 * from an accepted text in a single respect. Two similar messages separate the stages: the plural
 * one for text that can't be read as a map of texts, the singular one for an id or key that is
 * refused.
 */
#include "internal/releases/keys.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/releases/encoding.h"

namespace updater::releases {
namespace {

// 32 bytes 0x00..0x1f and their base64 form.
std::string KeyBytes() {
  std::string bytes;
  for (int i = 0; i < 32; ++i) bytes += static_cast<char>(i);
  return bytes;
}
// 32 bytes make 44 base64 characters, of which the last is one "=".
const std::string kKey = EncodeBase64(KeyBytes());

TEST(ParseKeys, BuildsTheKeySet) {
  const auto keys = ParseKeys(R"({"beta":")" + kKey + R"("})");
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  ASSERT_EQ(keys->size(), 1u);
  const PublicKey& key = keys->at("beta");
  EXPECT_EQ(std::string(key.begin(), key.end()), KeyBytes());
}

TEST(ParseKeys, ReportsEachKindOfFault) {
  const std::string id81(81, 'a');
  // Drops just the padding character. The next two are well-formed base64 of 31 and 33 bytes, so
  // they fail on length alone.
  const std::string k43 = kKey.substr(0, 43);
  const std::string k31 = EncodeBase64(KeyBytes().substr(0, 31));
  const std::string k33 = EncodeBase64(KeyBytes() + "x");
  // A null value is read as an empty text, so it gets the singular message, unlike the number 1,
  // which can't be read as text. In the last case one bad key is enough to refuse the whole set,
  // the good one included.
  const std::pair<std::string, std::string_view> cases[] = {
      {"{}", "at least one release key is required"},
      {"null", "at least one release key is required"},
      {"[]", "invalid release public keys"},
      {R"({"beta":1})", "invalid release public keys"},
      {R"({"beta":")" + kKey + R"("}x)", "invalid release public keys"},
      {"", "invalid release public keys"},
      {R"({"beta":")" + kKey + "\"", "invalid release public keys"},
      {R"({")" + id81 + R"(":")" + kKey + R"("})", "invalid release public key"},
      {R"({"..":")" + kKey + R"("})", "invalid release public key"},
      {R"({".":")" + kKey + R"("})", "invalid release public key"},
      {R"({"":")" + kKey + R"("})", "invalid release public key"},
      {R"({"be ta":")" + kKey + R"("})", "invalid release public key"},
      {"{\"b\xc3\xa9ta\":\"" + kKey + "\"}", "invalid release public key"},
      {R"({"beta":")" + k43 + R"("})", "invalid release public key"},
      {R"({"beta":")" + k31 + R"("})", "invalid release public key"},
      {R"({"beta":")" + k33 + R"("})", "invalid release public key"},
      {R"({"beta":null})", "invalid release public key"},
      {R"({"good":")" + kKey + R"(","bad":"AAAA"})", "invalid release public key"},
  };
  for (const auto& [text, want] : cases) {
    const auto keys = ParseKeys(text);
    ASSERT_FALSE(keys.has_value()) << text;
    EXPECT_EQ(keys.error().message(), want) << text;
  }
}

TEST(ParseKeys, AcceptsLongIdsEscapedLineBreaksAndCaseDistinctNames) {
  // 77 letters plus three marks reach the limit of 80 exactly, with all the allowed punctuation in
  // use.
  const std::string id80 = std::string(77, 'a') + "._-";
  EXPECT_TRUE(ParseKeys(R"({")" + id80 + R"(":")" + kKey + R"("})").has_value());

  const std::string broken = kKey.substr(0, 20) + "\\n" + kKey.substr(20) + "\\r\\n";
  EXPECT_TRUE(ParseKeys(R"({"beta":")" + broken + R"("})").has_value());

  // Differs from the first key in byte 0, which shows below that "BETA" got its own key and did
  // not share the one of "beta".
  std::string other = KeyBytes();
  other[0] = 'x';
  const auto keys = ParseKeys(R"({"beta":")" + kKey + R"(","BETA":")" + EncodeBase64(other) + R"("})");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->size(), 2u);
  EXPECT_EQ(keys->at("BETA")[0], 'x');

  // "AAAA" decodes to three bytes and would be refused as a key. Success shows that the later
  // duplicate replaces it before keys are checked; byte 1 of the good key is 1.
  const auto later = ParseKeys(R"({"beta":"AAAA","beta":")" + kKey + R"("})");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->at("beta")[1], 1);
}

TEST(IsIdentifier, AllowsOnlyTheIdentifierCharacters) {
  // "..." is allowed although "." and ".." are refused below, so the ban covers those two names
  // and not dots in general.
  for (const std::string_view good : {"a", "Z9", "a.b", "...", "a_b-c", "-"}) EXPECT_TRUE(IsIdentifier(good)) << good;
  EXPECT_TRUE(IsIdentifier(std::string(80, 'x')));
  EXPECT_FALSE(IsIdentifier(std::string(81, 'x')));
  for (const std::string_view bad : {"", ".", "..", "a b", "a/b", "a:b", "\xc3\xa9", "a+b"}) {
    EXPECT_FALSE(IsIdentifier(bad)) << bad;
  }
}

}  // namespace
}  // namespace updater::releases
