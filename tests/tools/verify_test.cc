#include "tools/release/verify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "internal/releases/entry_index.h"
#include "internal/releases/envelope.h"
#include "tools/release/entry_index.h"
#include "tests/tools/release_fixture.h"
#include "internal/releases/sha256.h"
#include "tools/release/tree.h"

namespace updater::tool {
namespace {

class VerifyTest : public ReleaseTest {
 protected:
  void SetUp() override {
    ReleaseTest::SetUp();
    auto published = PublishGame(3);
    ASSERT_TRUE(published) << published.error().message();
    published_ = std::move(*published);
  }

  std::string Refusal(std::optional<std::string_view> gateway = kBaseUrl) const {
    auto verified = VerifyRelease(tree(), "windows-amd64", key_.Keys(), gateway);
    return verified ? "accepted" : verified.error().message();
  }

  Published published_;
};

TEST_F(VerifyTest, a_damaged_tree_is_refused_with_the_updaters_message) {
  const std::string mismatch = "release hash or length mismatch; current game was kept";
  struct Case {
    const char* what;
    std::function<void(const Published&)> damage;
    std::string message;
  };
  auto flip = [](const fs::path& file, double where) {
    std::string bytes = ReadFile(file);
    bytes[static_cast<std::size_t>(where * static_cast<double>(bytes.size() - 1))] ^= 0x20;
    WriteText(file, bytes);
  };
  const Case cases[] = {
      {"first archive byte flipped", [&](const Published& p) { flip(p.archive, 0); }, mismatch},
      {"middle archive byte flipped", [&](const Published& p) { flip(p.archive, 0.5); }, mismatch},
      {"last archive byte flipped", [&](const Published& p) { flip(p.archive, 1); }, mismatch},
      {"archive cut short", [](const Published& p) { fs::resize_file(p.archive, fs::file_size(p.archive) - 1); },
       mismatch},
      {"archive emptied", [](const Published& p) { fs::resize_file(p.archive, 0); }, mismatch},
      {"archive grown by a byte", [](const Published& p) { fs::resize_file(p.archive, fs::file_size(p.archive) + 1); },
       "download exceeds declared size"},
      {"archive removed", [](const Published& p) { fs::remove(p.archive); }, "release download unavailable"},
      {"archive replaced by a directory",
       [](const Published& p) {
         fs::remove(p.archive);
         fs::create_directory(p.archive);
       },
       "release download unavailable"},
      {"envelope key ID changed",
       [](const Published& p) {
         std::string text = ReadFile(p.envelope);
         text.replace(text.find("\"beta\""), 6, "\"Beta\"");
         WriteText(p.envelope, text);
       },
       R"(release signature verification failed: key ID "Beta" is not in the updater's key set (it holds "beta"): )"
       "sign with -key-id and the key of an ID the set holds, or build the updater with a key set that holds this "
       "key (keygen prints one)"},
      {"envelope with a member more",
       [](const Published& p) {
         std::string text = ReadFile(p.envelope);
         text.insert(1, "\"extra\":\"\",");
         WriteText(p.envelope, text);
       },
       R"(invalid signed manifest: the envelope is damaged (not a signed envelope: unknown JSON member "extra"): )"
       "publish the release again and upload the envelope whole"},
      {"envelope padded past the answer limit",
       [](const Published& p) { WriteText(p.envelope, ReadFile(p.envelope) + std::string(65536, ' ')); },
       "response exceeds update limit"},
      {"envelope emptied", [](const Published& p) { WriteText(p.envelope, ""); },
       "invalid signed manifest: the envelope is damaged (not a signed envelope: unexpected end of JSON input): "
       "publish the release again and upload the envelope whole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string envelope = ReadFile(published_.envelope);
    const std::string archive = ReadFile(published_.archive);
    c.damage(published_);
    EXPECT_EQ(Refusal(), c.message);
    // The tool's own line names the platform in front of the same message.
    auto tree = VerifyTree(this->tree(), std::nullopt, key_.Keys(), kBaseUrl);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message(), "windows-amd64: " + c.message);
    fs::remove_all(published_.archive);
    WriteText(published_.archive, archive);
    WriteText(published_.envelope, envelope);
    ASSERT_EQ(Refusal(), "accepted");
  }
}

// The updater says "release signature verification failed" for all three;
// verify says which it is and what to do.
TEST_F(VerifyTest, a_key_mistake_or_a_damaged_envelope_is_told_apart) {
  auto other = SigningKey::Generate("beta");
  ASSERT_TRUE(other);
  const std::string signed_envelope = ReadFile(published_.envelope);
  const std::string payload = *releases::OpenEnvelope(
      signed_envelope, key_.Keys(), {.limit = releases::kMaxEnvelopeSize, .too_large = "", .invalid = ""});
  const std::string failed = "release signature verification failed: ";
  const struct {
    const char* what;
    std::string envelope;
    std::string message;
  } cases[] = {
      {"a key ID the set does not hold", *key_.SignEnvelope(payload, "studio"),
       failed + R"(key ID "studio" is not in the updater's key set (it holds "beta"): sign with -key-id and the key )"
                "of an ID the set holds, or build the updater with a key set that holds this key (keygen prints one)"},
      {"another key under the set's key ID", *other->SignEnvelope(payload),
       failed + R"(the signature does not match the key the updater's key set holds under key ID "beta": the )"
                "envelope was signed with another key or changed after signing; publish again with the private key "
                "of that ID"},
      {"cut short", signed_envelope.substr(0, signed_envelope.size() / 2),
       "invalid signed manifest: the envelope is damaged (not a signed envelope: unexpected end of JSON input): "
       "publish the release again and upload the envelope whole"},
      {"a signature that is not base64",
       [&] {
         std::string text = signed_envelope;
         const std::size_t at = text.find("\"signature\":\"") + 13;
         text[at] = '!';
         return text;
       }(),
       failed + "the envelope is damaged (its signature is not valid base64 of the right length): publish the "
                "release again and upload the envelope whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(published_.envelope, c.envelope);
    EXPECT_EQ(Refusal(), c.message);
  }
}

TEST_F(VerifyTest, an_entry_index_is_checked_when_there_is_one) {
  ASSERT_TRUE(published_.index);
  const fs::path index = *published_.index;
  const std::string original = ReadFile(index);
  auto other_key = SigningKey::Generate("beta");
  ASSERT_TRUE(other_key);
  // Another release's index; then the tree serves release 3 again.
  const std::string envelope = ReadFile(published_.envelope);
  auto other = PublishGame(4);
  ASSERT_TRUE(other) << other.error().message();
  WriteText(published_.envelope, envelope);
  const std::string where = index.string() + ": ";
  struct Case {
    const char* what;
    std::string index;  // empty: none
    std::string message;
  } cases[] = {
      {"no index", "", "accepted"},
      {"signed with another key",
       **SignEntryIndex(*MakeEntryIndex(published_.archive, published_.manifest), *other_key),
       where + "release signature verification failed"},
      {"the index of another archive", ReadFile(*other->index), where + "entry index does not match its archive"},
      {"past the size limit", original + std::string(releases::kMaxEntryIndexSize, ' '),
       where + "entry index too large"},
      {"one published before entry pages",
       **SignEntryIndex(*MakeEntryIndex(published_.archive, published_.manifest), key_), "accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(index);
    if (!c.index.empty()) WriteText(index, c.index);
    EXPECT_EQ(Refusal(), c.message);
  }
  WriteText(index, original);
  EXPECT_EQ(Refusal(), "accepted");

  // Its entry pages must be the archive's, byte for byte.
  ASSERT_TRUE(published_.entry_pages);
  const std::string pages = ReadFile(*published_.entry_pages);
  const std::string refused =
      published_.entry_pages->string() +
      ": entry pages missing or not those of their archive; players would fetch the whole archive";
  for (const std::string& damaged :
       {pages.substr(0, pages.size() - 1), pages + "x", std::string(pages).replace(0, 1, "?")}) {
    WriteText(*published_.entry_pages, damaged);
    EXPECT_EQ(Refusal(), refused);
  }
  fs::remove(*published_.entry_pages);
  EXPECT_EQ(Refusal(), refused);
  WriteText(*published_.entry_pages, pages);
  EXPECT_EQ(Refusal(), "accepted");
}

// The patch from the release before must be the file its index names.
TEST_F(VerifyTest, a_patch_from_the_release_before_is_checked_by_its_hash) {
  auto next = PublishGame(4);
  ASSERT_TRUE(next) << next.error().message();
  ASSERT_TRUE(next->patch);
  EXPECT_EQ(Refusal(), "accepted");
  const std::string patch = ReadFile(*next->patch);
  const std::string refused =
      next->patch->string() + ": patch file missing or not the one its entry index names; players would fetch more";
  for (const std::string& damaged :
       {patch.substr(0, patch.size() - 1), patch + "x", std::string(patch).replace(patch.size() - 1, 1, "?")}) {
    WriteText(*next->patch, damaged);
    EXPECT_EQ(Refusal(), refused);
  }
  fs::remove(*next->patch);
  EXPECT_EQ(Refusal(), refused);
}

TEST_F(VerifyTest, every_byte_of_the_envelope_damaged_gets_the_verdict_of_the_updaters_own_check) {
  const std::string envelope = ReadFile(published_.envelope);
  int refused = 0;
  for (std::size_t i = 0; i < envelope.size(); ++i) {
    std::string damaged = envelope;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
    WriteText(published_.envelope, damaged);
    auto expected = releases::Verify(damaged, key_.Keys());
    // The few flips that leave the envelope valid (an unused low bit of the
    // last base64 character, the letter case of a member name) pass both.
    // Signature failures say which one follows the updater's message.
    const std::string verdict = expected ? "accepted" : expected.error().message();
    ASSERT_EQ(Refusal().substr(0, verdict.size()), verdict) << "byte " << i;
    refused += expected ? 0 : 1;
  }
  EXPECT_GT(refused, static_cast<int>(envelope.size()) * 9 / 10);
}

TEST_F(VerifyTest, a_manifest_served_for_another_platform_or_from_another_host_is_refused) {
  std::filesystem::copy_file(published_.envelope, EnvelopePath(tree(), "darwin-universal"));
  auto other = VerifyRelease(tree(), "darwin-universal", key_.Keys(), kBaseUrl);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "release is for another platform");

  EXPECT_EQ(Refusal("https://127.0.0.1:9443"), "artifact origin not allowed");
  EXPECT_EQ(Refusal("https://127.0.0.1:8443/prefix"), "release download unavailable");
  EXPECT_EQ(Refusal(std::nullopt), "accepted");
}

TEST_F(VerifyTest, a_directory_that_serves_no_release_is_not_a_release_tree) {
  fs::create_directory(dir() / "empty");
  auto empty = VerifyTree(dir() / "empty", std::nullopt, key_.Keys(), std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            (dir() / "empty").string() + ": not a release tree (no api/v1/releases/beta/<platform>)");

  auto missing = VerifyTree(tree(), "darwin-universal", key_.Keys(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            tree().string() + ": not a release tree (no api/v1/releases/beta/darwin-universal)");
}

// An archive signed by hand whose names Windows cannot create: every player's
// updater would fail on it, so verify fails the same way, naming the entry.
TEST_F(VerifyTest, an_archive_with_names_windows_cannot_create_is_refused_naming_the_entry) {
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"data/qu?est.dat", R"(unsafe archive path: "data/qu?est.dat" (Windows cannot create a name holding "?"))"},
      {"data/tab\tname", R"(unsafe archive path: "data/tab\tname" (Windows cannot create a name holding "\t"))"},
      {"AUX .dat", R"(reserved archive filename: "AUX .dat")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path game = dir() / "named";
    fs::remove_all(game);
    MakeGame(game);
    WriteText(game / c.name, "x");
    const fs::path archive = dir() / "named.zip";
    fs::remove(archive);
    ASSERT_EQ(
        testing::ChildProcess::Spawn("/usr/bin/zip", {"zip", "-qry", archive.string(), "."}, {.cwd = game}).Wait().code,
        0);
    const std::string bytes = ReadFile(archive);
    WriteText(published_.archive, bytes);
    releases::Manifest manifest = published_.manifest;
    manifest.Size = static_cast<std::int64_t>(bytes.size());
    manifest.SHA256 = releases::Sha256Hex(bytes);
    auto envelope = key_.SignManifest(manifest);
    ASSERT_TRUE(envelope);
    WriteText(published_.envelope, *envelope);
    EXPECT_EQ(Refusal(), c.message + "; make the archive with `updater-release pack`");
  }
}

TEST_F(VerifyTest, an_archive_whose_contents_the_updater_refuses_is_refused_with_the_extraction_message) {
  // A hand-made archive, signed correctly, that holds a link: only the
  // unpacking can find that out.
  const fs::path game = dir() / "linked";
  MakeGame(game);
  fs::create_symlink("/etc/passwd", game / "data/passwd");
  const fs::path archive = dir() / "linked.zip";
  ASSERT_EQ(
      testing::ChildProcess::Spawn("/usr/bin/zip", {"zip", "-qry", archive.string(), "."}, {.cwd = game}).Wait().code,
      0);
  const std::string bytes = ReadFile(archive);
  WriteText(published_.archive, bytes);
  releases::Manifest manifest = published_.manifest;
  manifest.Size = static_cast<std::int64_t>(bytes.size());
  manifest.SHA256 = releases::Sha256Hex(bytes);
  auto envelope = key_.SignManifest(manifest);
  ASSERT_TRUE(envelope);
  WriteText(published_.envelope, *envelope);
  // The updater's message first, then which entry the studio has to fix.
  EXPECT_EQ(Refusal(),
            "archive links and special files are not supported: \"data/passwd\"; "
            "make the archive with `updater-release pack`");
}

// What fails no player but leaves them worse off, or shows an upload gone wrong.
TEST_F(VerifyTest, a_missing_index_leftovers_and_an_archive_no_envelope_names_are_warned_about) {
  auto verified = VerifyTree(tree(), std::nullopt, key_.Keys(), kBaseUrl);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(TreeWarnings(tree(), *verified), std::vector<std::string>{});

  const std::string envelope = ReadFile(published_.envelope);
  auto next = PublishGame(4);
  ASSERT_TRUE(next) << next.error().message();
  WriteText(published_.envelope, envelope);  // the envelope of 4 not uploaded
  fs::remove(*published_.index);
  WriteText(tree() / "api/v1/releases/beta/.windows-amd64.tmp-x1", "{");
  verified = VerifyTree(tree(), std::nullopt, key_.Keys(), kBaseUrl);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(TreeWarnings(tree(), *verified),
            (std::vector<std::string>{
                "windows-amd64: no entry index beside " + published_.archive.string() +
                    ": players download the whole archive for every update",
                (tree() / "api/v1/releases/beta/.windows-amd64.tmp-x1").string() +
                    ": left over by an unfinished write; remove it, never upload it",
                next->archive.string() +
                    ": no envelope names it (the windows-amd64 envelope serves sequence 3): upload its envelope, or "
                    "remove it",
            }));
}

}  // namespace
}  // namespace updater::tool
