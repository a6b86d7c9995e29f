/*
 * Checks the release manifest's rules, the URL parser and the path check that go with them. The
 * manifest cases are table driven: each changes a copy of a valid manifest from the test support
 * code, calls Validate and compares the exact error text, so both the verdict and the rule that
 * gave it are pinned. ParseUrl and SafePath are called directly on text. The manifest tests then
 * repeat some of the same inputs through Validate, which shows how the lower verdicts surface as
 * manifest errors.
 */
#include "internal/releases/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/releases/safe_path.h"
#include "internal/releases/url.h"
#include "tests/support/signing.h"

namespace updater::releases {
namespace {

using namespace std::string_view_literals;

// Each of these texts stands for one group of checks in Validate, listed in the order in which the
// groups are judged: the combined cases below break two rules at once and expect the earlier text.
// They are compared whole, so a reworded message in the manifest code must be changed here too.
constexpr std::string_view kIdentity = "unsupported release identity or updater format";
constexpr std::string_view kSize = "release size outside supported limits";
constexpr std::string_view kHash = "invalid release hash";
constexpr std::string_view kURL = "release URL must be HTTPS without credentials or query";
constexpr std::string_view kEntrypoint = "invalid entrypoint";

// One edit to an otherwise valid manifest and the message it must lead to. The name and the wanted
// text are views, so they need storage that outlives the table; the string literals used here have
// it.
struct Mutation {
  std::string_view name;
  std::function<void(Manifest&)> change;
  std::string_view want;  // empty: still valid
};

// Works on a copy of the base, so no case sees the edits of the one before. The ASSERT returns
// from this function and not from the calling test, so the remaining cases still run after a
// failure.
void Check(const Manifest& base, const Mutation& m) {
  Manifest manifest = base;
  m.change(manifest);
  const Status status = manifest.Validate();
  if (m.want.empty()) {
    // What is streamed after a gtest check is evaluated only when that check fails, so error() is
    // not called on a status that holds no error.
    EXPECT_TRUE(status.has_value()) << m.name << ": " << status.error().message();
  } else {
    ASSERT_FALSE(status.has_value()) << m.name;
    EXPECT_EQ(status.error().message(), m.want) << m.name;
  }
}

TEST(Validate, AcceptsTheBoundariesAndRefusesOneBeyond) {
  // The limits come in pairs, the last value accepted and the first refused: the sequence ends at
  // 2^53 - 1, the size at 2^30 and the unpacked size at 2^32. The longest build is 78 + 2 = 80
  // characters, and its tail of a dot and an underscore also shows that both are allowed, though a
  // build of just one or two dots is not. A hash needs 64 hex digits in either case. The
  // entrypoint is judged twice, first as a path and then against the exact name for the platform,
  // which is why a bad one can give either of two messages.
  const Mutation cases[] = {
      {"unchanged", [](Manifest&) {}, ""},
      {"schema 2", [](Manifest& m) { m.Schema = 2; }, kIdentity},
      {"schema 0", [](Manifest& m) { m.Schema = 0; }, kIdentity},
      {"channel Beta", [](Manifest& m) { m.Channel = "Beta"; }, kIdentity},
      {"channel empty", [](Manifest& m) { m.Channel = ""; }, kIdentity},
      {"sequence max", [](Manifest& m) { m.Sequence = 9007199254740991; }, ""},
      {"sequence max+1", [](Manifest& m) { m.Sequence = 9007199254740992; }, kIdentity},
      {"sequence 0", [](Manifest& m) { m.Sequence = 0; }, kIdentity},
      {"build of 80", [](Manifest& m) { m.Build = std::string(78, 'b') + "._"; }, ""},
      {"build of 81", [](Manifest& m) { m.Build = std::string(81, 'b'); }, kIdentity},
      {"build ..", [](Manifest& m) { m.Build = ".."; }, kIdentity},
      {"build .", [](Manifest& m) { m.Build = "."; }, kIdentity},
      {"build empty", [](Manifest& m) { m.Build = ""; }, kIdentity},
      {"build with space", [](Manifest& m) { m.Build = "a b"; }, kIdentity},
      {"build non-ASCII", [](Manifest& m) { m.Build = "b\xc3\xa9"; }, kIdentity},
      {"platform Windows-amd64", [](Manifest& m) { m.Platform = "Windows-amd64"; }, kIdentity},
      {"platform linux", [](Manifest& m) { m.Platform = "linux-amd64"; }, kIdentity},
      {"min_updater 2", [](Manifest& m) { m.MinUpdater = 2; }, kIdentity},
      {"min_updater 0", [](Manifest& m) { m.MinUpdater = 0; }, kIdentity},
      {"size max", [](Manifest& m) { m.Size = 1073741824; }, ""},
      {"size max+1", [](Manifest& m) { m.Size = 1073741825; }, kSize},
      {"size 0", [](Manifest& m) { m.Size = 0; }, kSize},
      {"size -1", [](Manifest& m) { m.Size = -1; }, kSize},
      {"unpacked max", [](Manifest& m) { m.UnpackedSize = 4294967296; }, ""},
      {"unpacked max+1", [](Manifest& m) { m.UnpackedSize = 4294967297; }, kSize},
      {"unpacked 0", [](Manifest& m) { m.UnpackedSize = 0; }, kSize},
      {"unpacked negative", [](Manifest& m) { m.UnpackedSize = INT64_MIN; }, kSize},
      {"sha256 upper case", [](Manifest& m) { m.SHA256 = std::string(64, 'F'); }, ""},
      {"sha256 of 63", [](Manifest& m) { m.SHA256 = std::string(63, 'a'); }, kHash},
      {"sha256 of 65", [](Manifest& m) { m.SHA256 = std::string(65, 'a'); }, kHash},
      {"sha256 of 66", [](Manifest& m) { m.SHA256 = std::string(66, 'a'); }, kHash},
      {"sha256 not hex", [](Manifest& m) { m.SHA256 = std::string(63, 'a') + "g"; }, kHash},
      {"sha256 empty", [](Manifest& m) { m.SHA256 = ""; }, kHash},
      {"url http", [](Manifest& m) { m.URL = "http://example.com/a.zip"; }, kURL},
      {"url unparsable", [](Manifest& m) { m.URL = "not a url"; }, kURL},
      {"url with query", [](Manifest& m) { m.URL = "https://example.com/a.zip?x=1"; }, kURL},
      {"url with lone ?", [](Manifest& m) { m.URL = "https://example.com/a.zip?"; }, ""},
      {"entrypoint empty", [](Manifest& m) { m.Entrypoint = ""; }, kEntrypoint},
      {"entrypoint absolute", [](Manifest& m) { m.Entrypoint = "/Quellstorm.exe"; }, kEntrypoint},
      {"entrypoint drive", [](Manifest& m) { m.Entrypoint = "C:Quellstorm.exe"; }, kEntrypoint},
      {"entrypoint climbing", [](Manifest& m) { m.Entrypoint = "a/../Quellstorm.exe"; }, kEntrypoint},
      {"entrypoint lower case", [](Manifest& m) { m.Entrypoint = "quellstorm.exe"; }, "unexpected Windows entrypoint"},
      {"entrypoint in a folder", [](Manifest& m) { m.Entrypoint = "bin/Quellstorm.exe"; },
       "unexpected Windows entrypoint"},
      {"entrypoint of the Mac", [](Manifest& m) { m.Entrypoint = "Quellstorm.app"; }, "unexpected Windows entrypoint"},
      // The first failing group decides.
      {"schema and url",
       [](Manifest& m) {
         // Both the identity and the URL are wrong here; the identity message must win because
         // that group is checked first.
         m.Schema = 2;
         m.URL = "ftp://x";
       },
       kIdentity},
      {"size and hash",
       [](Manifest& m) {
         // Size is judged before the hash, so the malformed hash goes unreported.
         m.Size = 0;
         m.SHA256 = "x";
       },
       kSize},
      {"hash and url",
       [](Manifest& m) {
         // The hash is judged before the URL. With the cases around it this fixes the full order:
         // identity, size, hash, URL, entrypoint.
         m.SHA256 = "x";
         m.URL = "ftp://x";
       },
       kHash},
      {"url and entrypoint",
       [](Manifest& m) {
         // An empty entrypoint alone gives the entrypoint message; behind a bad URL it must not
         // show.
         m.URL = "ftp://x";
         m.Entrypoint = "";
       },
       kURL},
      {"platform and size",
       [](Manifest& m) {
         // MinUpdater belongs to the identity group, so it hides the bad size even though it is a
         // number like the sizes.
         m.MinUpdater = 0;
         m.Size = 0;
       },
       kIdentity},
  };
  // The table names Windows messages, so the base has to be a Windows manifest; on a Mac one the
  // unchanged entrypoint rules would differ.
  const Manifest windows = testing::ValidManifest(kWindowsPlatform);
  for (const auto& m : cases) Check(windows, m);
}

TEST(Validate, MacReleasesNeedTheApplicationBundle) {
  // The name is compared exactly, including its case. The trailing slash gets the general message
  // instead, since the path check refuses it before the name is compared with the platform's.
  const Mutation cases[] = {
      {"unchanged", [](Manifest&) {}, ""},
      {"windows name", [](Manifest& m) { m.Entrypoint = "Quellstorm.exe"; }, "unexpected Mac entrypoint"},
      {"lower case", [](Manifest& m) { m.Entrypoint = "quellstorm.app"; }, "unexpected Mac entrypoint"},
      {"trailing slash", [](Manifest& m) { m.Entrypoint = "Quellstorm.app/"; }, kEntrypoint},
  };
  const Manifest mac = testing::ValidManifest(kMacPlatform);
  for (const auto& m : cases) Check(mac, m);
}

// The scheme comes back in lower case, while host, port and path keep their spelling, so Host:443
// is neither lowered nor stripped of its port. Userinfo is reduced to a flag that is set even for
// a bare @, and the credentials themselves are not returned. An empty query or fragment cannot be
// told from a missing one.
TEST(ParseUrl, SplitsAbsoluteUrlsAsWritten) {
  struct Case {
    std::string_view text;
    // No value means that the text must be refused, not that it parses to an empty Url.
    std::optional<Url> want;
  };
  const Case cases[] = {
      {"https://host/a.zip", Url{"https", false, "host", "/a.zip", "", ""}},
      {"HTTPS://Host:443/A", Url{"https", false, "Host:443", "/A", "", ""}},
      {"https://host", Url{"https", false, "host", "", "", ""}},
      {"https://host/a?", Url{"https", false, "host", "/a", "", ""}},
      {"https://host/a#", Url{"https", false, "host", "/a", "", ""}},
      {"https://host/a?#", Url{"https", false, "host", "/a", "", ""}},
      {"https://host/a?q=1#f", Url{"https", false, "host", "/a", "q=1", "f"}},
      {"https://host/a#f?g", Url{"https", false, "host", "/a", "", "f?g"}},
      {"https://host?q", Url{"https", false, "host", "", "q", ""}},
      {"https://@host/", Url{"https", true, "host", "/", "", ""}},
      {"https://user:pw@host/", Url{"https", true, "host", "/", "", ""}},
      {"https://a@b@host/", std::nullopt},
      {"http://", Url{"http", false, "", "", "", ""}},
      {"https:///path", Url{"https", false, "", "/path", "", ""}},
      {"https://[::1]:8443/x", Url{"https", false, "[::1]:8443", "/x", "", ""}},
      {"https://127.0.0.1:8443/x%20y", Url{"https", false, "127.0.0.1:8443", "/x%20y", "", ""}},
      {"git+ssh://h/p", Url{"git+ssh", false, "h", "/p", "", ""}},
      {"https://host:abc/", std::nullopt},
      {"https://ho st/", std::nullopt},
      {"https://host/a b", std::nullopt},
      {"https://host/a%2", std::nullopt},
      {"https://host/a%zz", std::nullopt},
      {"https://host/\x01", std::nullopt},
      {"https://host/\xc3\xa9", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"https:host/a", std::nullopt},
      {"/relative/path", std::nullopt},
      {"//host/path", std::nullopt},
      {"host/path", std::nullopt},
      {"1https://host/", std::nullopt},
      {"", std::nullopt},
      {"not a url", std::nullopt},
      {":", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<Url> got = ParseUrl(c.text);
    // Has to stop the test on a mismatch, because the lines below read both optionals; once they
    // agree, testing got alone is enough.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->scheme, c.want->scheme) << c.text;
    EXPECT_EQ(got->has_userinfo, c.want->has_userinfo) << c.text;
    EXPECT_EQ(got->host, c.want->host) << c.text;
    EXPECT_EQ(got->path, c.want->path) << c.text;
    EXPECT_EQ(got->query, c.want->query) << c.text;
    EXPECT_EQ(got->fragment, c.want->fragment) << c.text;
  }
}

// A lone ? or # passes because the parser reports the empty part as it does a missing one. A bare
// @ is refused because the userinfo flag is set even when no name is given.
TEST(Validate, AcceptsOnlyHttpsUrlsWithHostAndNoCredentialsQueryOrFragment) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://host/a.zip", true},
      {"HTTPS://host/a.zip", true},
      {"https://host:8443/a.zip", true},
      {"https://host/a.zip?", true},
      {"https://host/a.zip#", true},
      {"https://host", true},
      {"http://host/a.zip", false},
      {"https:///a.zip", false},
      {"https://user@host/a.zip", false},
      {"https://@host/a.zip", false},
      {"https://host/a.zip?x", false},
      {"https://host/a.zip#x", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) {
    Manifest manifest = testing::ValidManifest();
    manifest.URL = std::string(url);
    const Status status = manifest.Validate();
    EXPECT_EQ(status.has_value(), ok) << url;
    // Reads the error only if there is one: a URL that was wrongly accepted has already been
    // reported by the line above, and error() on a status without an error is undefined.
    if (!ok && !status) {
      EXPECT_EQ(status.error().message(), kURL) << url;
    }
  }
}

TEST(SafePath, AllowsOnlyCleanRelativePathsInsideTheRelease) {
  // The limit of 239 bytes is for the whole path, not for a segment: 119 + 1 + 119 is exactly 239.
  // Dots are refused only as a whole segment of one or two, so "..a" and "..." pass. The text with
  // a zero byte is built with its length of 3, since a plain literal would end at the zero and
  // become the valid path "a".
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"a/b", true},
      {"..a", true},
      {"a/.../b", true},
      {"a..", true},
      {std::string(239, 'x'), true},
      {std::string(119, 'x') + "/" + std::string(119, 'y'), true},
      {"", false},
      {std::string(240, 'x'), false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"./a", false},
      {"a/.", false},
      {"a/../b", false},
      {"../a", false},
      {"..", false},
      {".", false},
      {"a\\b", false},
      {"C:a", false},
      {std::string("a\0b", 3), false},
      {"/", false},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(SafePath(path), safe) << path;
}

}  // namespace
}  // namespace updater::releases
