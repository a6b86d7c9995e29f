/*
 * Checks publishing from a packed archive to the signed files in the tree. Tests build a zip, call
 * Publish on a temporary tree, and then compare the exact error text and the names of the files on
 * disk, or read the envelope back with the verification the updater uses. The fixture holds the
 * key and the tree path, and its PublishGame is the short way to a valid release where the archive
 * itself is not the point. The envelope decides which release is served, so the staging and
 * sudden-death tests look at what the tree serves while the other files are still on their way.
 * That last test publishes from a child process, through the role registered at the top, because
 * the publisher has to die from a signal.
 */
#include "tools/release/publish.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/releases/entry_index.h"
#include "internal/releases/envelope.h"
#include "tests/support/child_process.h"
#include "tests/support/zip_builder.h"
#include "tests/support/release_fixture.h"
#include "tests/tools/release_fixture.h"
#include "tools/release/tree.h"
#include "tools/release/verify.h"

namespace updater::tool {
namespace {

using PublishTest = ReleaseTest;

// "publish ARCHIVE TREE KEY SEQUENCE": publishes ARCHIVE into TREE as the
// "windows-amd64" release SEQUENCE, signed with the "beta" key in file KEY.
const bool kPublishRole = testing::RegisterChildRole("publish", [](const std::vector<std::string>& args) {
  // Exit code 2 tells a key that does not load from a refused publish, which ends with 1. `at`
  // throws when an argument is missing instead of reading past the end.
  auto key = SigningKey::Load(args.at(2), "beta");
  if (!key) return 2;
  // The number also makes the build label, as PublishGame does it: "2" publishes sequence 2 as
  // build "b2".
  const std::uint64_t sequence = std::stoull(args.at(3));
  auto published = Publish({.archive = args.at(0),
                            .tree = args.at(1),
                            .base_url = ReleaseTest::kBaseUrl,
                            .platform = "windows-amd64",
                            .build = "b" + std::to_string(sequence),
                            .sequence = sequence},
                           *key);
  return published ? 0 : 1;
});

// Every file of the tree, relative to it.
std::set<std::string> Files(const fs::path& tree) {
  std::set<std::string> files;
  // The directory iterator throws on a path that does not exist. Returning the empty set lets a
  // test compare against "no files" whether or not a refused publish got as far as creating the
  // tree.
  if (!fs::exists(tree)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    // Directories are left out, so the comparisons in the tests speak about files and not about
    // empty directories.
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), tree).string());
  }
  return files;
}

TEST_F(PublishTest, a_published_release_is_laid_out_as_the_service_contract_says_and_verifies) {
  auto published = PublishGame(7);
  // ASSERT ends the test here on failure. The lines below dereference the result, which is
  // undefined when an std::expected holds an error.
  ASSERT_TRUE(published) << published.error().message();
  const releases::Manifest& manifest = published->manifest;
  // The name joins sequence and content hash, "7-" and 64 hex digits, so two releases with
  // different sequences or different bytes never share an archive name.
  const std::string archive_name = "releases/windows-amd64/7-" + manifest.SHA256 + ".zip";
  // The companions append their suffix to the whole archive name, ".zip" included. This is the
  // first release in the tree and has no ".patch" file; the staged release further down, made over
  // release 3, has one.
  EXPECT_EQ(Files(tree()), (std::set<std::string>{"api/v1/releases/beta/windows-amd64", archive_name,
                                                  archive_name + ".entries", archive_name + ".index"}));
  // The comparison covers all permission bits, so a file left with a private mode such as 0600
  // fails here, as does one that is group-writable.
  EXPECT_EQ(fs::status(published->envelope).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(published->archive).permissions(), fs::perms(0644));
  // The index path is optional in the result, so its presence is asserted before it is
  // dereferenced.
  ASSERT_TRUE(published->index);
  EXPECT_EQ(*published->index, tree() / (archive_name + ".index"));
  EXPECT_EQ(fs::status(*published->index).permissions(), fs::perms(0644));

  // The envelope is what the updater verifies, carrying what was published.
  auto verified = releases::Verify(ReadFile(published->envelope), key_.Keys());
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(*verified, manifest);
  EXPECT_EQ(manifest.Sequence, 7u);
  EXPECT_EQ(manifest.Build, "b7");
  EXPECT_EQ(manifest.URL, std::string(kBaseUrl) + "/" + archive_name);
  EXPECT_EQ(manifest.Size, static_cast<std::int64_t>(fs::file_size(published->archive)));
  // In order: 4096 bytes of game pack, 7 of "game b7", 9 of "level one" and 7 of "updater", 4119
  // in all. The build label is part of the count: sequence 10 would write "game b10" and add one
  // byte. Changing MakeGame changes this sum.
  EXPECT_EQ(manifest.UnpackedSize, 4096 + 7 + 9 + 7);  // the game's files, byte for byte
  EXPECT_EQ(manifest.Entrypoint, "Quellstorm.exe");
  EXPECT_EQ(manifest.SHA256.size(), 64u);
  EXPECT_EQ(manifest.SHA256.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The entry index is signed alike and binds itself to the archive, whose
  // every entry it lists: the game's four files and two directories.
  const releases::EntryIndex index = testing::ReadWholeIndex(*published, key_.Keys());
  EXPECT_EQ(index.ArchiveSHA256, manifest.SHA256);
  EXPECT_EQ(index.ArchiveSize, manifest.Size);
  // The files are the two executables, the pack and data/levels/one.txt; the directories are data
  // and data/levels. Directories count as entries although they add nothing to the unpacked size.
  EXPECT_EQ(index.Entries, 6u);
  // The digests lie end to end in one string with a fixed width, one per entry, so the length
  // follows from the entry count alone.
  EXPECT_EQ(index.Digests.data.size(), 6u * releases::kEntryDigestSize);

  auto checked = VerifyTree(tree(), std::nullopt, key_.Keys(), kBaseUrl);
  ASSERT_TRUE(checked) << checked.error().message();
  ASSERT_EQ(checked->size(), 1u);
  EXPECT_EQ((*checked)[0].manifest, manifest);
}

TEST_F(PublishTest, both_platforms_live_side_by_side_in_one_tree) {
  ASSERT_TRUE(PublishGame(1, releases::kWindowsPlatform));
  // Sequence 1 is taken again and accepted: the sequence is compared with the served release of
  // the same platform, not with the highest one in the tree.
  auto mac = PublishGame(1, releases::kMacPlatform);
  ASSERT_TRUE(mac) << mac.error().message();
  EXPECT_EQ(mac->manifest.Entrypoint, "Quellstorm.app");
  auto checked = VerifyTree(tree(), std::nullopt, key_.Keys(), std::nullopt);
  ASSERT_TRUE(checked) << checked.error().message();
  ASSERT_EQ(checked->size(), 2u);
  // Windows was published first and still comes second, so the order of the result is not the
  // order of publishing. The indexes here depend on that.
  EXPECT_EQ((*checked)[0].platform, "darwin-universal");
  EXPECT_EQ((*checked)[1].platform, "windows-amd64");
}

TEST_F(PublishTest, a_sequence_that_does_not_go_up_is_refused_and_the_tree_is_unchanged) {
  ASSERT_TRUE(PublishGame(5));
  const std::set<std::string> before = Files(tree());
  // File names alone would not show a change here, because the envelope's path carries no
  // sequence. Its bytes are kept to be compared after the refusals.
  const std::string envelope = ReadFile(EnvelopePath(tree(), "windows-amd64"));
  // Both sides of the rule: 5 is equal to the served sequence and 4 is below it. The second
  // message must still say 5, which also shows that the first refusal left the served release in
  // place.
  for (std::uint64_t sequence : {5u, 4u}) {
    auto refused = PublishGame(sequence);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "sequence " + std::to_string(sequence) + " is not above the served sequence 5");
  }
  EXPECT_EQ(Files(tree()), before);
  EXPECT_EQ(ReadFile(EnvelopePath(tree(), "windows-amd64")), envelope);
  // A refusal leaves nothing that blocks the next valid sequence.
  ASSERT_TRUE(PublishGame(6));
}

TEST_F(PublishTest, a_tree_served_under_another_key_is_not_published_over) {
  ASSERT_TRUE(PublishGame(1));
  auto other = SigningKey::Generate("beta");
  ASSERT_TRUE(other);
  // PublishGame signs with key_, so swapping it changes the signer for the next call. The new key
  // has the same ID "beta", which makes the signature itself fail rather than the lookup of the
  // ID.
  key_ = std::move(*other);
  auto refused = PublishGame(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), EnvelopePath(tree(), "windows-amd64").string() +
                                           ": the served release does not verify with this key "
                                           "(release signature verification failed)");
}

TEST_F(PublishTest, an_archive_the_updater_would_refuse_is_not_published) {
  struct Case {
    const char* what;
    // Gets a complete, valid game directory and breaks one thing in it, so the expected message
    // can have just one cause.
    std::function<void(const fs::path&)> spoil;
    std::string message;
  };
  const Case cases[] = {
      {"no game pack", [](const fs::path& d) { fs::remove(d / "Quellstorm.pck"); },
       "Windows game pack or updater missing"},
      {"no entry point", [](const fs::path& d) { fs::remove(d / "Quellstorm.exe"); }, "release entrypoint missing"},
      {"an entry point that is a directory",
       [](const fs::path& d) {
         // The file has to go first, since a directory cannot be created over it. The name is then
         // present with the wrong type, which gives another message than a missing entry point.
         fs::remove(d / "Quellstorm.exe");
         fs::create_directory(d / "Quellstorm.exe");
       },
       "Windows entrypoint is not executable file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path game = dir() / "game";
    // Without this, what an earlier case did to the directory could carry over into the next one.
    fs::remove_all(game);
    MakeGame(game);
    c.spoil(game);
    const fs::path archive = dir() / "game.zip";
    // The same archive path is packed again in each round, so this also relies on Pack replacing
    // an existing file.
    ASSERT_TRUE(Pack(game, archive));
    auto refused = Publish({.archive = archive,
                            .tree = tree(),
                            .base_url = kBaseUrl,
                            .platform = "windows-amd64",
                            .build = "b1",
                            .sequence = 1},
                           key_);
    ASSERT_FALSE(refused);
    // The names the updater looks for follow, spelt exactly.
    EXPECT_EQ(refused.error().message(),
              archive.string() + ": " + c.message +
                  R"(: a windows-amd64 release holds "Quellstorm.exe", "Quellstorm.pck", "QuellstormUpdater.exe" )"
                  "at its top (a directory for the Mac app bundle, regular files on Windows)");
    EXPECT_EQ(Files(tree()), std::set<std::string>{});
  }

  // Not an archive at all: the reader's own error.
  WriteText(dir() / "notes.zip", "not a zip");
  auto refused = Publish({.archive = dir() / "notes.zip",
                          .tree = tree(),
                          .base_url = kBaseUrl,
                          .platform = "windows-amd64",
                          .build = "b1",
                          .sequence = 1},
                         key_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Not a zip archive"), std::string::npos) << refused.error().message();
  EXPECT_EQ(Files(tree()), std::set<std::string>{});
}

// Archives made by other tools with names the updater refuses: the updater
// only says "unsafe archive path", so the tool adds which entry and why.
TEST_F(PublishTest, an_archive_with_names_the_updater_refuses_is_refused_naming_the_entry) {
  const fs::path game = dir() / "game";
  MakeGame(game);
  // The system's tar, archiving ".": every name starts with "./".
  const fs::path tarred = dir() / "tarred.zip";
  // The argument list is the whole argv, program name first. The working directory matters: run
  // inside the game, "." yields names such as "./Quellstorm.exe", and the archive's first entry is
  // "./" itself, the one the expected message names.
  auto tar = updater::testing::ChildProcess::Spawn(
      "/usr/bin/bsdtar", {"bsdtar", "--format", "zip", "-cf", tarred.string(), "."}, {.cwd = game});
  ASSERT_EQ(tar.Wait().code, 0);
  // Windows separators, written as they are by a tool that does not convert them.
  const fs::path backslashed = dir() / "backslashed.zip";
  // The C++ literal holds a single backslash in the stored name. This zip has no game pack either,
  // yet the expected message is about the name: names are checked before the required files are
  // looked for.
  ASSERT_TRUE(updater::testing::WriteZip(backslashed, {updater::testing::UnixEntry("Quellstorm.exe", "MZ", 0100755),
                                                       updater::testing::UnixEntry("data\\level1", "1")}));

  // The strings are raw, so the backslashes stand as printed. The entry name is quoted with
  // escapes, which turns the stored `data\level1` into two backslashes, while the separator in the
  // explanation is printed as one.
  const struct {
    fs::path archive;
    std::string why;
  } cases[] = {
      {tarred, R"("./": the name starts with "./", as names that tar makes from "." do)"},
      {backslashed, R"("data\\level1": its parts are separated by "\" (archive names use "/"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    auto refused = Publish({.archive = c.archive,
                            .tree = tree(),
                            .base_url = kBaseUrl,
                            .platform = "windows-amd64",
                            .build = "b1",
                            .sequence = 1},
                           key_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.archive.string() + ": unsafe archive path: " + c.why +
                                             "; make the archive with `updater-release pack`");
    EXPECT_EQ(Files(tree()), std::set<std::string>{});
  }
}

// A staging copy holds exactly what to upload; uploaded archives and
// indexes first, the envelope last, the host serves the old release or the
// new one whole at every moment.
TEST_F(PublishTest, a_staged_publish_writes_only_the_new_files_and_uploads_safely_in_order) {
  // Release 3 gives the staged publish something to be compared with; its files must be found
  // unchanged in the tree afterwards.
  ASSERT_TRUE(PublishGame(3));
  const std::set<std::string> before = Files(tree());
  const fs::path game = dir() / "game";
  MakeGame(game);
  ASSERT_TRUE(Pack(game, dir() / "game.zip"));
  const fs::path stage = dir() / "stage";
  auto staged = Publish({.archive = dir() / "game.zip",
                         .tree = tree(),
                         .base_url = kBaseUrl,
                         .platform = "windows-amd64",
                         .build = "b4",
                         .sequence = 4,
                         .stage = stage},
                        key_);
  ASSERT_TRUE(staged) << staged.error().message();
  // With a stage set, the tree is read for the served sequence but nothing is written to it.
  EXPECT_EQ(Files(tree()), before);
  const std::string archive_name = "releases/windows-amd64/4-" + staged->manifest.SHA256 + ".zip";
  // The stage has the layout of a tree, so its parts can be copied over the real one path by path.
  // Nothing of release 3 is repeated in it.
  EXPECT_EQ(Files(stage),
            (std::set<std::string>{"api/v1/releases/beta/windows-amd64", archive_name, archive_name + ".entries",
                                   archive_name + ".index", archive_name + ".patch"}));
  // A staged sequence must still be above the tree's.
  auto again = Publish({.archive = dir() / "game.zip",
                        .tree = tree(),
                        .base_url = kBaseUrl,
                        .platform = "windows-amd64",
                        .build = "b3",
                        .sequence = 3,
                        .stage = dir() / "stage-2"},
                       key_);
  ASSERT_FALSE(again);
  // Release 4 exists in the first stage only. The number compared is the one the tree serves,
  // still 3, so an equal sequence is refused even though the target is a fresh stage.
  EXPECT_EQ(again.error().message(), "sequence 3 is not above the served sequence 3");

  // The upload: everything but the envelopes first; the host still serves release 3 whole.
  fs::copy(stage / "releases", tree() / "releases", fs::copy_options::recursive | fs::copy_options::skip_existing);
  auto during = VerifyTree(tree(), std::nullopt, key_.Keys(), kBaseUrl);
  ASSERT_TRUE(during) << during.error().message();
  EXPECT_EQ(during->front().manifest.Sequence, 3u);
  // Then the envelopes: release 4, whole.
  fs::copy(stage / "api", tree() / "api", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  auto after = VerifyTree(tree(), std::nullopt, key_.Keys(), kBaseUrl);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->front().manifest.Sequence, 4u);
  // The archive and indexes of release 3 are still in the tree at this point, and their presence
  // alone is no reason for a warning.
  EXPECT_EQ(TreeWarnings(tree(), *after), std::vector<std::string>{});
}

// A key the updater does not trust, or an archive off the gateway's origin,
// would fail every player; publish refuses both before anything is written.
TEST_F(PublishTest, an_untrusted_key_or_an_archive_off_the_gateways_origin_is_refused_before_anything_is_written) {
  const fs::path game = dir() / "game";
  MakeGame(game);
  ASSERT_TRUE(Pack(game, dir() / "game.zip"));
  auto other = SigningKey::Generate("beta");
  ASSERT_TRUE(other);
  // The two wrong keys differ in opposite ways: `other` has the trusted ID with different key
  // material, `renamed` has the same key material under an ID the set lacks.
  auto renamed = SigningKey::FromPem(*key_.PrivatePem(), "studio");
  ASSERT_TRUE(renamed);
  // The key is held by pointer, so `other` and `renamed` have to outlive the table. The gateway
  // cases compare host and port: the base URL's 8443 does not match 443, nor does another host,
  // while a path such as "/prefix" on the gateway makes no difference.
  const struct {
    const char* what;
    releases::Keys trusted;
    const SigningKey* key;
    std::string gateway;
    std::string message;  // empty: published
  } cases[] = {
      {"a key ID the set does not hold", key_.Keys(), &*renamed, kBaseUrl,
       R"(key ID "studio" is not in the updater's key set (it holds "beta"): sign with -key-id and the key of an ID )"
       "the set holds, or build the updater with a key set that holds this key (keygen prints one)"},
      {"another key under the set's key ID", other->Keys(), &key_, kBaseUrl,
       R"(the updater's key set holds another key under key ID "beta", so players would refuse this key's )"
       R"(signatures ("release signature verification failed"): sign with the private key of that ID, or build the )"
       "updater with this key's set (keygen prints it)"},
      {"another host", key_.Keys(), &key_, "https://updates.example.com",
       "artifact origin not allowed: -base-url " + std::string(kBaseUrl) +
           " is not on the origin of the updater's gateway https://updates.example.com (https, the same host and "
           "port, no user part); the updater fetches archives and follows redirects only there, so serve the tree "
           "at the gateway's origin"},
      {"the same host with the default port spelt out", key_.Keys(), &key_, "https://127.0.0.1:443",
       "artifact origin not allowed: -base-url " + std::string(kBaseUrl) +
           " is not on the origin of the updater's gateway https://127.0.0.1:443 (https, the same host and "
           "port, no user part); the updater fetches archives and follows redirects only there, so serve the tree "
           "at the gateway's origin"},
      {"trusted, on the gateway with a path", key_.Keys(), &key_, std::string(kBaseUrl) + "/prefix", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting without a tree keeps sequence 1 free, and a file found afterwards can have come
    // from this case only.
    fs::remove_all(tree());
    auto published = Publish({.archive = dir() / "game.zip",
                              .tree = tree(),
                              .base_url = kBaseUrl,
                              .platform = "windows-amd64",
                              .build = "b1",
                              .sequence = 1,
                              .trusted = c.trusted,
                              .gateway = c.gateway},
                             *c.key);
    // Success maps to the empty string, so one comparison covers both outcomes, and an unexpected
    // refusal shows its message in the failure output.
    EXPECT_EQ(published ? "" : published.error().message(), c.message);
    if (!c.message.empty()) {
      EXPECT_EQ(Files(tree()), std::set<std::string>{});
    }
  }
}

// Names Windows cannot create pass the other tools; a Windows release
// refuses them before anything is written, a macOS release takes them.
TEST_F(PublishTest, names_windows_cannot_create_are_refused_for_windows_only) {
  using updater::testing::UnixEntry;
  const fs::path windows = dir() / "windows.zip";
  // All three files a Windows release needs are there, so the "?" in the last name is the sole
  // reason to refuse. 0100755 is a Unix mode: a regular file with the execute bits set.
  ASSERT_TRUE(updater::testing::WriteZip(
      windows, {UnixEntry("Quellstorm.exe", "MZ", 0100755), UnixEntry("Quellstorm.pck", "pack"),
                UnixEntry("QuellstormUpdater.exe", "MZ", 0100755), UnixEntry("data/qu?est.dat", "x")}));
  auto refused = Publish({.archive = windows,
                          .tree = tree(),
                          .base_url = kBaseUrl,
                          .platform = "windows-amd64",
                          .build = "b1",
                          .sequence = 1},
                         key_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            windows.string() +
                R"(: unsafe archive path: "data/qu?est.dat" (Windows cannot create a name holding "?"); )"
                "make the archive with `updater-release pack`");
  EXPECT_EQ(Files(tree()), std::set<std::string>{});

  const fs::path mac = dir() / "mac.zip";
  // The same file name as above, now inside the app bundle. The bundle has its own directory
  // entry, since a Mac release needs a directory of that name at its top.
  ASSERT_TRUE(updater::testing::WriteZip(
      mac, {updater::testing::UnixDirectory("Quellstorm.app/"), UnixEntry("Quellstorm.app/data/qu?est.dat", "x")}));
  auto published = Publish({.archive = mac,
                            .tree = tree(),
                            .base_url = kBaseUrl,
                            .platform = "darwin-universal",
                            .build = "b1",
                            .sequence = 1},
                           key_);
  EXPECT_TRUE(published) << published.error().message();
}

// Archives made by other tools with names the updater would take in but
// could not live with: its own files at the top of a version directory, or
// an entry point that only a case-blind file system finds.
TEST_F(PublishTest, an_archive_holding_the_updaters_own_names_or_a_misspelt_entry_point_is_refused) {
  using updater::testing::UnixEntry;
  // A complete Windows release except for the name of its entry point, which the caller chooses.
  // With the right name, whatever a case adds is the one thing wrong.
  const auto game = [](const char* entrypoint) {
    return std::vector{UnixEntry(entrypoint, "MZ", 0100755), UnixEntry("Quellstorm.pck", "pack"),
                       UnixEntry("QuellstormUpdater.exe", "MZ", 0100755)};
  };
  const struct {
    const char* what;
    std::vector<updater::testing::ZipItem> entries;
    std::string message;
  } cases[] = {
      {"a run marker",
       [&] {
         // The lambda is called on the spot, because the table needs a finished list and adding an
         // entry takes a statement. The marker name is ".run-" followed by a number, the shape the
         // message describes.
         auto entries = game("Quellstorm.exe");
         entries.push_back(UnixEntry(".run-1", ""));
         return entries;
       }(),
       ".run-1: named like the updater's run markers (\".run-\" and a process ID), which keep a version directory "
       "for as long as that process lives"},
      {"the updater's copy of the signed release",
       [&] {
         auto entries = game("Quellstorm.exe");
         entries.push_back(UnixEntry("release.manifest", "{}"));
         return entries;
       }(),
       "release.manifest: named like the updater's copy of the signed release (\"release.manifest\"), which it "
       "writes into every version directory itself"},
      {"an entry point in other letter case", game("quellstorm.exe"),
       "quellstorm.exe: the updater looks for \"Quellstorm.exe\" by its exact name; one that differs in letter "
       "case is found on Windows, not on other systems"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path archive = dir() / "other.zip";
    ASSERT_TRUE(updater::testing::WriteZip(archive, c.entries));
    auto refused = Publish({.archive = archive,
                            .tree = tree(),
                            .base_url = kBaseUrl,
                            .platform = "windows-amd64",
                            .build = "b1",
                            .sequence = 1},
                           key_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), archive.string() + ": " + c.message);
    EXPECT_EQ(Files(tree()), std::set<std::string>{});
  }
}

TEST_F(PublishTest, arguments_the_manifest_rules_refuse_are_refused_before_anything_is_written) {
  const fs::path game = dir() / "game";
  MakeGame(game);
  ASSERT_TRUE(Pack(game, dir() / "game.zip"));
  // A request that would be accepted. The cases copy it and change one field, so the message can
  // be traced to that field.
  const PublishRequest good{.archive = dir() / "game.zip",
                            .tree = tree(),
                            .base_url = kBaseUrl,
                            .platform = "windows-amd64",
                            .build = "b1",
                            .sequence = 1};
  struct Case {
    std::function<void(PublishRequest&)> change;
    std::string message;
  };
  // The values sit just past the limits: 81 characters against 80, and 0 and 9007199254740992
  // against a range that ends one lower, at 2^53 - 1. The label ".." is refused although both of
  // its characters are allowed and its length is in range. Platform names are compared with letter
  // case.
  const Case cases[] = {
      {[](PublishRequest& r) { r.platform = "Windows-amd64"; },
       "unknown platform \"Windows-amd64\" (windows-amd64 or darwin-universal)"},
      {[](PublishRequest& r) { r.build = ".."; }, "invalid build label \"..\" (1 to 80 of A-Z a-z 0-9 . _ -)"},
      {[](PublishRequest& r) { r.build = std::string(81, 'b'); },
       "invalid build label \"" + std::string(81, 'b') + "\" (1 to 80 of A-Z a-z 0-9 . _ -)"},
      {[](PublishRequest& r) { r.sequence = 0; }, "sequence 0 outside 1 to 9007199254740991"},
      {[](PublishRequest& r) { r.sequence = 9007199254740992u; },
       "sequence 9007199254740992 outside 1 to 9007199254740991"},
      {[](PublishRequest& r) { r.base_url = "http://127.0.0.1:8443"; },
       "release URL must be HTTPS without credentials or query"},
      {[](PublishRequest& r) { r.base_url = "https://user@127.0.0.1"; },
       "release URL must be HTTPS without credentials or query"},
  };
  for (const Case& c : cases) {
    // A fresh copy, so that the change made for one case does not reach the next.
    PublishRequest request = good;
    c.change(request);
    auto refused = Publish(request, key_);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(Files(tree()), std::set<std::string>{}) << c.message;
  }

  // A base URL with a path and a final slash keeps the path and gains no second slash.
  PublishRequest request = good;
  request.base_url = "https://cdn.example.com/quellstorm/";
  auto published = Publish(request, key_);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(published->manifest.URL,
            "https://cdn.example.com/quellstorm/releases/windows-amd64/1-" + published->manifest.SHA256 + ".zip");
  // The prefix is given without its final slash here, and the published URL still matches it.
  EXPECT_TRUE(VerifyTree(tree(), std::nullopt, key_.Keys(), "https://cdn.example.com/quellstorm"));
}

TEST_F(PublishTest, a_publish_that_dies_while_copying_the_archive_leaves_the_old_release_served) {
  ASSERT_TRUE(PublishGame(1));
  const std::string served = ReadFile(EnvelopePath(tree(), "windows-amd64"));

  const fs::path game = dir() / "big";
  MakeGame(game);
  // A fixed seed gives the same bytes in each run, so the archive's size, and with it the point
  // where the copy is cut off, does not vary between runs.
  std::mt19937 random(7);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  WriteText(game / "data/noise.bin", noise);  // not compressible
  ASSERT_TRUE(Pack(game, dir() / "big.zip"));
  const auto size = static_cast<std::int64_t>(fs::file_size(dir() / "big.zip"));
  // Makes sure the noise did not shrink away. Half of the size, the limit set below, is then at
  // least 256 KiB, far more than the small files of a release need, so it is the archive copy that
  // runs into it.
  ASSERT_GT(size, 512 * 1024);

  // The file size limit kills the publishing process half way through the copy.
  const fs::path key_file = dir() / "beta.pem";
  // The child is a separate process and cannot use key_ from memory, so it loads the private key
  // from this file under the same ID "beta".
  ASSERT_TRUE(key_.WritePrivateKey(key_file));
  // The arguments are in the order the "publish" role reads them: archive, tree, key file,
  // sequence. The limit applies to the child alone, so this process can still write the full
  // archive later.
  auto child = testing::ChildProcess::Run(
      "publish", {(dir() / "big.zip").string(), tree().string(), key_file.string(), "2"}, {.file_size = size / 2});
  const testing::ExitStatus status = child.Wait();
  // Writing past the limit raises SIGXFSZ, whose default action ends the process. Checking the
  // signal proves that the publisher was stopped in mid-write and did not return an error and tidy
  // up, which would be exit code 1.
  EXPECT_EQ(status.signal, SIGXFSZ);

  // The envelope must be byte for byte the old one, which shows that it is not touched until the
  // archive has been copied in full.
  EXPECT_EQ(ReadFile(EnvelopePath(tree(), "windows-amd64")), served);
  auto checked = VerifyTree(tree(), std::nullopt, key_.Keys(), kBaseUrl);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ((*checked)[0].manifest.Sequence, 1u);

  // The next publish goes through; what the dead one left behind is not served.
  auto published = Publish({.archive = dir() / "big.zip",
                            .tree = tree(),
                            .base_url = kBaseUrl,
                            .platform = "windows-amd64",
                            .build = "b2",
                            .sequence = 2},
                           key_);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_TRUE(VerifyTree(tree(), std::nullopt, key_.Keys(), kBaseUrl));
}

}  // namespace
}  // namespace updater::tool
