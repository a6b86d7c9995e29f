// The updater-release program as a studio runs it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/releases/keys.h"
#include "tests/tools/release_fixture.h"

namespace updater::tool {
namespace {

using CliTest = updater::testing::TempDirTest;

bool OneLine(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

TEST_F(CliTest, keygen_pack_publish_and_verify_make_a_release_tree) {
  const CommandResult keygen = RunTool(dir(), {"keygen", "-o", "studio.pem"});
  ASSERT_EQ(keygen.code, 0) << keygen.err;
  EXPECT_TRUE(OneLine(keygen.out));
  EXPECT_TRUE(releases::ParseKeys(keygen.out.substr(0, keygen.out.size() - 1)));
  EXPECT_EQ(ReadFile(dir() / "studio.pem").find("PRIVATE"), 11u);
  EXPECT_EQ(keygen.out.find("PRIVATE"), std::string::npos);

  MakeGame(dir() / "game");
  const CommandResult pack = RunTool(dir(), {"pack", "game", "-o", "game.zip"});
  ASSERT_EQ(pack.code, 0) << pack.err;
  const std::string keys = keygen.out.substr(0, keygen.out.size() - 1);
  const CommandResult publish =
      RunTool(dir(), {"publish", "-archive", "game.zip", "-tree", "tree", "-base-url", "https://127.0.0.1:8443",
                      "-gateway", "https://127.0.0.1:8443", "-platform", "windows-amd64", "-build", "2024.1",
                      "-sequence", "12", "-key", "studio.pem", "-keys", keys});
  ASSERT_EQ(publish.code, 0) << publish.err;
  EXPECT_TRUE(publish.out.starts_with("windows-amd64: sequence 12, build 2024.1, https://127.0.0.1:8443/releases/"));

  const CommandResult verify = RunTool(dir(), {"verify", "tree", "-keys", keys, "-gateway", "https://127.0.0.1:8443"});
  ASSERT_EQ(verify.code, 0) << verify.err;
  EXPECT_EQ(verify.out, "windows-amd64: sequence 12, build 2024.1: ok\n");
  EXPECT_EQ(RunTool(dir(), {"verify", "tree", "-key", "studio.pem"}).code, 0);
}

TEST_F(CliTest, every_command_refuses_bad_input_with_one_line_and_a_failure_code) {
  const CommandResult keygen = RunTool(dir(), {"keygen", "-o", "studio.pem"});
  ASSERT_EQ(keygen.code, 0);
  const std::string keys = keygen.out.substr(0, keygen.out.size() - 1);
  MakeGame(dir() / "game");
  ASSERT_EQ(RunTool(dir(), {"pack", "game", "-o", "game.zip"}).code, 0);
  const std::vector<std::string> publish = {"publish",
                                            "-archive",
                                            "game.zip",
                                            "-tree",
                                            "tree",
                                            "-base-url",
                                            "https://127.0.0.1:8443",
                                            "-gateway",
                                            "https://127.0.0.1:8443",
                                            "-keys",
                                            keys,
                                            "-platform",
                                            "windows-amd64",
                                            "-build",
                                            "b",
                                            "-key",
                                            "studio.pem",
                                            "-sequence"};
  auto with = [](std::vector<std::string> args, const std::string& last) {
    args.push_back(last);
    return args;
  };
  ASSERT_EQ(RunTool(dir(), with(publish, "5")).code, 0);
  WriteText(dir() / "wrong.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  fs::create_directory(dir() / "linked");
  MakeGame(dir() / "linked");
  fs::create_symlink("Quellstorm.exe", dir() / "linked/shortcut");

  struct Case {
    std::vector<std::string> args;
    std::string message;
    int code = 1;
  };
  const Case cases[] = {
      {{"publish", "-archive", "game.zip", "-tree", "tree", "-base-url", "https://127.0.0.1:8443", "-gateway",
        "https://127.0.0.1:8443", "-keys", keys, "-platform", "windows-amd64", "-build", "b", "-sequence", "6", "-key",
        "wrong.pem"},
       "updater-release publish: wrong.pem: not an Ed25519 private key in PKCS#8 PEM form"},
      {{"verify", "game", "-key", "studio.pem"},
       "updater-release verify: game: not a release tree (no api/v1/releases/beta/<platform>)"},
      {with(publish, "4"), "updater-release publish: sequence 4 is not above the served sequence 5"},
      {{"pack", "linked", "-o", "linked.zip"},
       "updater-release pack: archive links and special files are not supported: \"shortcut\""},
      {{"verify", "tree", "-keys", "{}"}, "updater-release verify: -keys: at least one release key is required"},
      {{"keygen", "-o", "studio.pem"}, "updater-release keygen: open studio.pem: File exists"},
      {{"verify", "tree"}, "updater-release verify: needs one of -keys and -key", 2},
      {{"pack", "game"}, "updater-release pack: missing -o", 2},
      {{"publish", "-sequence", "x"},
       "updater-release publish: invalid value \"x\" for flag -sequence: parse error",
       2},
      {{"serve"}, "updater-release serve: needs exactly one argument: the tree to serve", 2},
      {{"unpack"}, "updater-release: unknown command \"unpack\" (keygen, pack, publish, verify, serve)", 2},
  };
  for (const Case& c : cases) {
    const CommandResult result = RunTool(dir(), c.args);
    EXPECT_EQ(result.code, c.code) << c.message;
    EXPECT_EQ(result.err, c.message + "\n");
    EXPECT_EQ(result.out, "") << c.message;
  }
}

}  // namespace
}  // namespace updater::tool
