#include "tools/release/signing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/releases/envelope.h"
#include "internal/releases/keys.h"
#include "tests/support/signing.h"
#include "tests/tools/release_fixture.h"
#include "tools/release/keygen.h"

namespace updater::tool {
namespace {

using SigningTest = updater::testing::TempDirTest;

TEST_F(SigningTest, keygen_writes_a_private_pkcs8_key_and_returns_the_key_set_that_trusts_it) {
  const fs::path file = dir() / "release.pem";
  auto key_set = Keygen(file, "beta");
  ASSERT_TRUE(key_set) << key_set.error().message();

  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
  const std::string pem = ReadFile(file);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;

  auto keys = releases::ParseKeys(*key_set);
  ASSERT_TRUE(keys) << keys.error().message();
  auto key = SigningKey::Load(file, "beta");
  ASSERT_TRUE(key) << key.error().message();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->at("beta"), key->public_key());
  EXPECT_EQ(*key_set, "{\"beta\":\"" + key->PublicBase64() + "\"}");

  // What the key signs, the key set verifies.
  auto envelope = key->SignManifest(testing::ValidManifest());
  ASSERT_TRUE(envelope);
  EXPECT_TRUE(releases::Verify(*envelope, *keys));
}

TEST_F(SigningTest, keygen_never_overwrites_a_file_and_refuses_a_bad_key_id) {
  const fs::path file = dir() / "release.pem";
  WriteText(file, "precious");
  auto again = Keygen(file, "beta");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("File exists"), std::string::npos) << again.error().message();
  EXPECT_EQ(ReadFile(file), "precious");

  auto bad = Keygen(dir() / "other.pem", "no spaces");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid key ID");
  EXPECT_FALSE(fs::exists(dir() / "other.pem"));
}

TEST_F(SigningTest, a_file_that_is_not_an_ed25519_pkcs8_key_is_refused_naming_the_file) {
  const std::string not_a_key = "not an Ed25519 private key in PKCS#8 PEM form";
  struct Case {
    const char* what;
    std::string text;
  };
  auto ec = SigningKey::Generate("beta");
  ASSERT_TRUE(ec);
  const std::string good = *ec->PrivatePem();
  const Case cases[] = {
      {"empty", ""},
      {"garbage", "hello\n"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"a public key",
       "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAUbWbrBDDzda2Cy0WNHRU1+OyvT1TRL/DDYKa9W7gaqY=\n-----END PUBLIC "
       "KEY-----\n"},
      // A P-256 key in PKCS#8 form: the right wrapping, the wrong algorithm.
      {"an EC key",
       "-----BEGIN PRIVATE KEY-----\n"
       "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgJGZkDTLzD1sU1+z/\n"
       "ihWdOI+eUA0VMTn++6A/4aLfpIehRANCAASJQzUmigY2xa8JZ6dsbswz+sHlNRoi\n"
       "NEq8n2q0zlJ83oBAZXmOtSkRfbSADcPmUImMObpeNC+BA81k6HNzvT8i\n"
       "-----END PRIVATE KEY-----\n"},
  };
  for (const Case& c : cases) {
    const fs::path file = dir() / (std::string(c.what) + ".pem");
    WriteText(file, c.text);
    auto key = SigningKey::Load(file, "beta");
    ASSERT_FALSE(key) << c.what;
    EXPECT_EQ(key.error().message(), file.string() + ": " + not_a_key) << c.what;
  }
  auto missing = SigningKey::Load(dir() / "missing.pem", "beta");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

TEST(SigningKeyTest, moving_a_key_moves_the_private_key_and_assigning_frees_the_old_one) {
  auto first = SigningKey::Generate("one");
  auto second = SigningKey::Generate("two");
  ASSERT_TRUE(first && second);
  const releases::PublicKey second_public = second->public_key();
  SigningKey moved(std::move(*first));
  EXPECT_FALSE(first->valid());
  moved = std::move(*second);  // the sanitizer build sees a leak if the first key is not freed
  EXPECT_EQ(moved.id(), "two");
  EXPECT_EQ(moved.public_key(), second_public);
  auto signature = moved.Sign("message");
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 64u);
  EXPECT_FALSE(first->Sign("message"));
}

}  // namespace
}  // namespace updater::tool
