// verify GATEWAY_URL: the live host checked as a player's updater checks it,
// against the test HTTPS server (also answering as hostile hosts do) and nginx.

#include "tools/release/verify_url.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "tests/support/child_process.h"
#include "tests/support/https_server.h"
#include "tests/tools/nginx.h"
#include "tests/tools/release_fixture.h"
#include "tools/release/certificate.h"
#include "tools/release/tree.h"

namespace updater::tool {
namespace {

using testing::HttpsServer;
using testing::Reply;

class VerifyUrlTest : public ReleaseTest {
 protected:
  // Publishes a game as `sequence` into `tree` for the server's origin.
  Published PublishFor(const std::string& origin, std::uint64_t sequence, const fs::path& into) {
    const fs::path game = dir() / ("game-" + std::to_string(sequence));
    MakeGame(game, releases::kWindowsPlatform, "b" + std::to_string(sequence));
    const fs::path archive = game.string() + ".zip";
    EXPECT_TRUE(Pack(game, archive));
    auto published = Publish({.archive = archive,
                              .tree = into,
                              .base_url = origin,
                              .platform = "windows-amd64",
                              .build = "b" + std::to_string(sequence),
                              .sequence = sequence},
                             key_);
    EXPECT_TRUE(published) << published.error().message();
    return *published;
  }

  // The path of `file` of the tree `from` on the host.
  static std::string PathOf(const fs::path& file, const fs::path& from) {
    return "/" + fs::relative(file, from).generic_string();
  }

  // Serves the files of `published` (from `from`) as a static host does.
  void Serve(const Published& published, const fs::path& from) {
    server_.Route(PathOf(published.envelope, from), Reply::Ok(ReadFile(published.envelope)));
    server_.Route(PathOf(published.archive, from), Reply::File(ReadFile(published.archive)));
    server_.Route(PathOf(*published.index, from), Reply::File(ReadFile(*published.index)));
    if (published.entry_pages) {
      server_.Route(PathOf(*published.entry_pages, from), Reply::File(ReadFile(*published.entry_pages)));
    }
    if (published.chunk_list) {
      server_.Route(PathOf(*published.chunk_list, from), Reply::File(ReadFile(*published.chunk_list)));
    }
  }

  // Runs the check; returns the printed lines and the outcome ("ok" or the error).
  std::pair<std::vector<std::string>, std::string> Check(UrlCheckOptions options) {
    std::vector<std::string> lines;
    auto checked = VerifyUrl(Context::Background(), options, [&](const std::string& line) { lines.push_back(line); });
    return {lines, checked ? "ok" : checked.error().message()};
  }

  UrlCheckOptions Options(bool full = false) const {
    return {.gateway = server_.origin(), .keys = key_.Keys(), .ca_bundle = server_.ca_bundle(), .full = full};
  }

  HttpsServer server_;
};

TEST_F(VerifyUrlTest, a_good_host_passes_every_check_by_name) {
  const Published published = PublishFor(server_.origin(), 3, tree());
  Serve(published, tree());
  UrlCheckOptions options = Options(true);
  options.tree = tree();
  const auto [lines, outcome] = Check(options);
  ASSERT_EQ(outcome, "ok");
  std::vector<std::string> checks;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("windows-amd64: ")) << line;
    const std::string rest = line.substr(15);
    checks.push_back(rest.substr(0, rest.find(": ok")));
    EXPECT_NE(rest.find(": ok"), std::string::npos) << line;
  }
  EXPECT_EQ(checks, (std::vector<std::string>{"envelope", "signature", "manifest", "envelope", "origin", "archive",
                                              "entry index", "sha-256"}));
  // The closed range players with an installed release ask for: the central directory.
  const std::vector<std::string> ranges = server_.Ranges(PathOf(published.archive, tree()));
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_TRUE(ranges[0].starts_with("bytes=")) << ranges[0];
  EXPECT_NE(ranges[0].find('-'), ranges[0].size() - 1) << ranges[0];
  EXPECT_EQ(ranges[1], "");
}

TEST_F(VerifyUrlTest, hostile_hosts_fail_naming_the_check_and_what_players_would_see) {
  const fs::path old_tree = dir() / "old";
  const Published old = PublishFor(server_.origin(), 3, old_tree);
  const Published published = PublishFor(server_.origin(), 4, tree());
  const std::string archive = ReadFile(published.archive);
  const std::string archive_path = PathOf(published.archive, tree());
  const std::string index_path = PathOf(*published.index, tree());
  auto other = SigningKey::Generate("beta");
  ASSERT_TRUE(other);
  const std::string prefix = "windows-amd64: ";
  const std::string whole = "every update downloads the whole archive";
  struct Case {
    const char* what;
    std::function<void()> spoil;  // after serving `published`
    std::string outcome;
    bool with_tree = false;
    releases::Keys keys{};
  } cases[] = {
      {"a stale envelope", [&] { server_.Route(PathOf(old.envelope, old_tree), Reply::Ok(ReadFile(old.envelope))); },
       prefix + "envelope: stale: the host serves sequence 3, the tree 4 (an upload not finished, or a cache in front "
                "of the host); players are not offered sequence 4",
       true},
      {"an archive of another size", [&] { server_.Route(archive_path, Reply::File(archive + "x")); },
       prefix + "archive: the host's archive is " + std::to_string(archive.size() + 1) + " bytes, the manifest says " +
           std::to_string(archive.size()) + "; players would see \"download exceeds declared size\""},
      {"a shorter archive", [&] { server_.Route(archive_path, Reply::File(archive.substr(1))); },
       prefix + "archive: the host's archive is " + std::to_string(archive.size() - 1) + " bytes, the manifest says " +
           std::to_string(archive.size()) +
           "; players would see \"release hash or length mismatch; current game was "
           "kept\""},
      {"a server that ignores Range", [&] { server_.Route(archive_path, Reply::Ok(archive)); }, ""},
      {"no archive", [&] { server_.Route(archive_path, Reply::Status(404)); },
       prefix + "archive: " + published.manifest.URL +
           ": status 404; players would see \"release download "
           "unavailable\""},
      {"no envelope", [&] { server_.Route(PathOf(published.envelope, tree()), Reply::Status(404)); },
       server_.origin() + ": serves no release (404 for " + server_.origin() +
           "/api/v1/releases/beta/<platform>); players would see \"update service unavailable; try again\""},
      {"another key", [] {},
       prefix + "signature: the signature does not match the key the updater's key set holds under key ID \"beta\": "
                "the envelope was signed with another key or changed after signing; publish again with the private "
                "key of that ID; players would see \"release signature verification failed\"",
       false, other->Keys()},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Serve(published, tree());
    c.spoil();
    UrlCheckOptions options = Options();
    if (c.with_tree) options.tree = tree();
    if (!c.keys.empty()) options.keys = c.keys;
    const auto [lines, outcome] = Check(options);
    if (c.outcome.empty()) {
      EXPECT_TRUE(outcome.starts_with(prefix + "archive: the host ignores Range (200 to bytes=")) << outcome;
      EXPECT_TRUE(outcome.ends_with("); players restart every cut download from its first byte, and " + whole))
          << outcome;
    } else {
      EXPECT_EQ(outcome, c.outcome);
    }
  }

  // A missing index is a warning: players still update, with the whole archive.
  Serve(published, tree());
  server_.Route(index_path, Reply::Status(404));
  const auto [lines, outcome] = Check(Options(true));
  EXPECT_EQ(outcome, "ok");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      prefix + "entry index: warning: none at " + published.manifest.URL + ".index: " + whole),
            lines.end());
  EXPECT_EQ(server_.Ranges(archive_path).back(), "");  // -full: the whole archive
}

TEST_F(VerifyUrlTest, the_chunk_list_of_a_release_with_large_files_is_checked_as_players_ask_for_pages) {
  const fs::path game = dir() / "game";
  MakeGame(game);
  WriteText(game / "Quellstorm.pck", std::string(1 << 20, 'p'));
  ASSERT_TRUE(Pack(game, dir() / "game.zip"));
  auto published = Publish({.archive = dir() / "game.zip",
                            .tree = tree(),
                            .base_url = server_.origin(),
                            .platform = "windows-amd64",
                            .build = "b1",
                            .sequence = 1},
                           key_);
  ASSERT_TRUE(published) << published.error().message();
  ASSERT_TRUE(published->chunk_list);
  const std::string list = ReadFile(*published->chunk_list);
  const std::string path = PathOf(*published->chunk_list, tree());
  const std::string refused = "windows-amd64: chunk list: " + published->manifest.URL + ".chunks: ";
  const std::string fallback = "; players fall back to the whole archive: every update downloads the whole archive";
  const struct {
    const char* what;
    std::optional<Reply> reply;  // none: as published
    std::string outcome;
  } cases[] = {
      {"as published", std::nullopt, "ok"},
      {"none", Reply::Status(404), ""},
      {"cut short", Reply::File(list.substr(0, list.size() - 1)), ""},
      {"another page last", Reply::File(std::string(list.size(), '\0')),
       refused + "its last page is not the one the entry index names" + fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Serve(*published, tree());
    if (c.reply) server_.Route(path, *c.reply);
    const auto [lines, outcome] = Check(Options());
    if (c.outcome == "ok") {
      EXPECT_EQ(outcome, "ok");
      EXPECT_EQ(lines.back().substr(0, lines.back().find(" pages")), "windows-amd64: chunk list: ok (1");
    } else if (c.outcome.empty()) {
      EXPECT_TRUE(outcome.starts_with(refused)) << outcome;
      EXPECT_TRUE(outcome.ends_with(fallback)) << outcome;
    } else {
      EXPECT_EQ(outcome, c.outcome);
    }
  }

  // The entry pages are fetched whole and must be the index's.
  ASSERT_TRUE(published->entry_pages);
  const std::string pages = ReadFile(*published->entry_pages);
  const std::string pages_refused = "windows-amd64: entry pages: " + published->manifest.URL + ".entries: ";
  for (const Reply& reply :
       {Reply::Status(404), Reply::File(pages.substr(0, pages.size() - 1)), Reply::File(pages + "x")}) {
    Serve(*published, tree());
    server_.Route(PathOf(*published->entry_pages, tree()), reply);
    const auto [lines, outcome] = Check(Options());
    EXPECT_TRUE(outcome.starts_with(pages_refused)) << outcome;
    EXPECT_TRUE(outcome.ends_with(fallback)) << outcome;
  }
}

TEST_F(VerifyUrlTest, the_command_prints_each_check_and_fails_with_one_line) {
  const Published published = PublishFor(server_.origin(), 3, tree());
  Serve(published, tree());
  const std::string keys = key_.KeySetJSON();
  const CommandResult good =
      RunTool(dir(), {"verify", server_.origin(), "-keys", keys, "-ca", server_.ca_bundle().string()});
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_TRUE(good.out.starts_with("windows-amd64: envelope: ok (")) << good.out;
  EXPECT_NE(good.out.find("\nwindows-amd64: entry index: ok ("), std::string::npos) << good.out;

  server_.Route(PathOf(published.archive, tree()), Reply::Status(404));
  const CommandResult bad =
      RunTool(dir(), {"verify", server_.origin(), "-keys", keys, "-ca", server_.ca_bundle().string()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "updater-release verify: windows-amd64: archive: " + published.manifest.URL +
                         ": status 404; players would see \"release download unavailable\"\n");
  // Without the test CA, TLS fails as it would for players.
  const CommandResult untrusted = RunTool(dir(), {"verify", server_.origin(), "-keys", keys});
  EXPECT_EQ(untrusted.code, 1);
  EXPECT_NE(untrusted.err.find("players would see \"update service unavailable; try again\""), std::string::npos)
      << untrusted.err;
}

TEST_F(VerifyUrlTest, nginx_with_the_documented_configuration_passes) {
  ASSERT_TRUE(fs::exists(kNginx)) << "nginx is missing: scripts/setup.sh installs it";
  fs::permissions(dir(), fs::perms(0755));
  fs::create_directory(dir() / "tls");
  auto certificates = MakeDevelopmentCertificates(dir() / "tls");
  ASSERT_TRUE(certificates) << certificates.error().message();
  fs::create_directories(tree());
  Nginx nginx(tree(), *certificates, dir() / "nginx");
  ASSERT_TRUE(nginx.WaitUntilServing()) << nginx.log();
  PublishFor(nginx.url(), 5, tree());
  const auto [lines, outcome] =
      Check({.gateway = nginx.url(), .keys = key_.Keys(), .ca_bundle = certificates->ca, .full = true});
  EXPECT_EQ(outcome, "ok") << nginx.log();
  EXPECT_EQ(lines.size(), 7u);
}

// The README's upload recipe, with rsync into the directory nginx serves:
// after the first pass the host still serves the old release whole, after
// the second the new one, and verify -tree confirms it.
TEST_F(VerifyUrlTest, the_rsync_recipe_never_serves_an_envelope_before_its_archive) {
  ASSERT_TRUE(fs::exists(kNginx)) << "nginx is missing: scripts/setup.sh installs it";
  ASSERT_TRUE(fs::exists("/usr/bin/rsync")) << "rsync is missing: scripts/setup.sh installs it";
  fs::permissions(dir(), fs::perms(0755));
  fs::create_directory(dir() / "tls");
  auto certificates = MakeDevelopmentCertificates(dir() / "tls");
  ASSERT_TRUE(certificates) << certificates.error().message();
  fs::create_directories(tree());
  Nginx nginx(tree(), *certificates, dir() / "nginx");
  ASSERT_TRUE(nginx.WaitUntilServing()) << nginx.log();
  const auto rsync = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"rsync", "-a"});
    return testing::ChildProcess::Spawn("/usr/bin/rsync", args).Wait().code;
  };
  const auto served = [&](const std::optional<fs::path>& staged) {
    UrlCheckOptions options{.gateway = nginx.url(), .keys = key_.Keys(), .ca_bundle = certificates->ca};
    options.tree = staged;
    const auto [lines, outcome] = Check(options);
    for (const std::string& line : lines) {
      if (outcome == "ok" && line.starts_with("windows-amd64: manifest: ok (")) {
        return line.substr(29, line.find(',') - 29);
      }
    }
    return outcome;
  };

  const fs::path mirror = dir() / "mirror";
  PublishFor(nginx.url(), 3, mirror);
  ASSERT_EQ(rsync({mirror.string() + "/", tree().string() + "/"}), 0);
  EXPECT_EQ(served(std::nullopt), "sequence 3");

  const fs::path game = dir() / "game-4";
  MakeGame(game, releases::kWindowsPlatform, "b4");
  ASSERT_TRUE(Pack(game, dir() / "game-4.zip"));
  const fs::path stage = dir() / "stage";
  ASSERT_TRUE(Publish({.archive = dir() / "game-4.zip",
                       .tree = mirror,
                       .base_url = nginx.url(),
                       .platform = "windows-amd64",
                       .build = "b4",
                       .sequence = 4,
                       .stage = stage},
                      key_));
  ASSERT_EQ(rsync({"--exclude", "/api/", stage.string() + "/", tree().string() + "/"}), 0);
  EXPECT_EQ(served(std::nullopt), "sequence 3");
  // By content: the new envelope may have the old one's size and time stamp.
  ASSERT_EQ(rsync({"--checksum", (stage / "api").string() + "/", (tree() / "api").string() + "/"}), 0);
  EXPECT_EQ(served(stage), "sequence 4");
}

}  // namespace
}  // namespace updater::tool
