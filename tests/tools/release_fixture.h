/*
 * Supplies what the release tool's tests share: small games on disk, a signing key, a tree in a
 * temporary directory, an HTTPS client and a way to run the real program. ReleaseTest ties the
 * first three together: SetUp makes the key, and PublishGame then runs MakeGame, Pack and Publish
 * in that order and returns the first error. A fixture that derives from it has to run its SetUp
 * before publishing. The free functions are inline because more than one test file includes them.
 */
#ifndef UPDATER_TESTS_TOOLS_RELEASE_FIXTURE_H_
#define UPDATER_TESTS_TOOLS_RELEASE_FIXTURE_H_

#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/child_process.h"
#include "tools/release/pack.h"
#include "tools/release/publish.h"
#include "tools/release/signing.h"

namespace updater::tool {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

inline void WriteText(const fs::path& path, std::string_view text, fs::perms perms = fs::perms::none) {
  fs::create_directories(path.parent_path());
  WriteFile(path, text);
  // perms::none means "leave the mode as created", so a file without any permissions cannot be
  // asked for through this function.
  if (perms != fs::perms::none) fs::permissions(path, perms);
}

// The files a game of `platform` needs, and a little more.
inline void MakeGame(const fs::path& directory, std::string_view platform = releases::kWindowsPlatform,
                     std::string_view build = "b1") {
  if (platform == releases::kMacPlatform) {
    WriteText(directory / "Quellstorm.app/Contents/MacOS/Quellstorm", "game " + std::string(build), fs::perms(0755));
    WriteText(directory / "Quellstorm.app/Contents/Info.plist", "<plist/>");
    return;
  }
  // The build label goes into the bytes, so games made for different sequences differ in content
  // and their archives in hash. The lengths of these texts are summed up in the publish test's
  // unpacked size.
  WriteText(directory / "Quellstorm.exe", "game " + std::string(build), fs::perms(0755));
  WriteText(directory / "Quellstorm.pck", std::string(4096, 'p'));
  WriteText(directory / "QuellstormUpdater.exe", "updater", fs::perms(0755));
  WriteText(directory / "data/levels/one.txt", "level one");
}

// One HTTPS GET with libcurl, trusting only `ca`; the path is sent as written,
// dots and all. A `range` such as "100-" asks for part of the body.
struct Answer {
  // Stays 0 when no response arrived. A 404 is not a transfer error: it sets the status and leaves
  // `error` empty.
  long status = 0;
  std::string body;
  std::string error;
  std::string content_range;  // the Content-Range header's value, if any
};

inline Answer Get(const std::string& url, const fs::path& ca, const std::string& range = "") {
  Answer answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (!range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.content_range);
  // libcurl calls this for each header line, with an element size of 1, so `n` is the length in
  // bytes. The unary plus turns the lambda into a plain function pointer, which a C variadic
  // function can take.
  curl_easy_setopt(
      curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t, size_t n, void* out) {
        const std::string_view line(data, n);
        constexpr std::string_view kName = "content-range:";
        // Header names ignore letter case. Only the received side is lowered, so kName must stay
        // in lower case. The size check keeps std::equal from reading past a short line.
        if (line.size() > kName.size() && std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) {
              return a == std::tolower(static_cast<unsigned char>(b));
            })) {
          // Trims the blanks and the line end: "Content-Range: bytes 5-9/10" with its CR and LF
          // becomes "bytes 5-9/10".
          std::string_view value = line.substr(kName.size());
          while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
          while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
            value.remove_suffix(1);
          }
          *static_cast<std::string*>(out) = std::string(value);
        }
        // Lines that do not match must report all bytes as taken too; libcurl aborts the transfer
        // on any other count.
        return n;
      });
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // By default libcurl resolves dot segments itself, and "/../secret.txt" would reach the server
  // as "/secret.txt", testing nothing.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, n);
        return n;
      });
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) answer.error = curl_easy_strerror(code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);
  return answer;
}

// What a tool command printed and how it ended.
struct CommandResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the updater-release program with `args` in `directory`.
inline CommandResult RunTool(const fs::path& directory, const std::vector<std::string>& args) {
  const fs::path program = fs::path(UPDATER_BINARY_DIR) / "tools/updater-release";
  const fs::path out = directory / ".tool-out";
  const fs::path err = directory / ".tool-err";
  // The program's own path goes first, as argv[0], before the caller's arguments.
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = testing::ChildProcess::Spawn(program, argv, {.cwd = directory, .out = out, .err = err});
  // The output goes to files, which are complete only once the child has ended, so they are read
  // after this.
  const testing::ExitStatus status = child.Wait();
  // A signal becomes a negative code, -9 for signal 9, and cannot be mistaken for an exit code.
  CommandResult result{
      .code = status.signal != 0 ? -status.signal : status.code, .out = ReadFile(out), .err = ReadFile(err)};
  fs::remove(out);
  fs::remove(err);
  return result;
}

// A temporary directory with a signing key, a game and helpers to publish it.
class ReleaseTest : public updater::testing::TempDirTest {
 public:
  // Public, because the "publish" child role uses it from outside a fixture.
  static constexpr const char* kBaseUrl = "https://127.0.0.1:8443";

 protected:
  void SetUp() override {
    auto key = SigningKey::Generate("beta");
    ASSERT_TRUE(key) << key.error().message();
    key_ = std::move(*key);
  }

  fs::path tree() const { return dir() / "tree"; }

  // Packs a fresh game of `platform` and publishes it as `sequence`.
  std::expected<Published, Error> PublishGame(std::uint64_t sequence,
                                              std::string_view platform = releases::kWindowsPlatform) {
    // Sequence and platform are both in the name, as in "game-5-windows-amd64", so releases
    // published in one test do not mix their files.
    const fs::path game = dir() / ("game-" + std::to_string(sequence) + "-" + std::string(platform));
    MakeGame(game, platform, "b" + std::to_string(sequence));
    const fs::path archive = game.string() + ".zip";
    if (auto packed = Pack(game, archive); !packed) return Fail(packed.error());
    return Publish({.archive = archive,
                    .tree = tree(),
                    .base_url = kBaseUrl,
                    .platform = std::string(platform),
                    .build = "b" + std::to_string(sequence),
                    .sequence = sequence},
                   key_);
  }

  SigningKey key_;
};

}  // namespace updater::tool

#endif  // UPDATER_TESTS_TOOLS_RELEASE_FIXTURE_H_
