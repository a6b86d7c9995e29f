/*
 * Resolves references against a base URL and compares the resulting text. Dot segments are
 * removed, but the authority is kept as written, including a bare @ or an explicit port, so a
 * later origin check still sees them.
 */
#include <utility>

#include <gtest/gtest.h>

#include "internal/releases/url.h"

namespace updater::releases {
namespace {

TEST(ResolveReference, FollowsTheReferenceResolutionRules) {
  // The normal examples of RFC 3986, 5.4.1, and the abnormal ones that climb above the root.
  const char* base = "http://a/b/c/d;p?q";
  // The last segment of the base path is replaced: "../g" starts from /b/c/ and gives /b/g, and
  // surplus climbs stop at the root.
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/../h", "http://a/b/c/h"},
      {"//@evil:1/x", "http://@evil:1/x"},
      {"https://Host:443/x", "https://Host:443/x"},
  };
  for (const auto& [ref, target] : cases) EXPECT_EQ(ResolveReference(base, ref), target) << ref;
  // The base has no path, so the slash must be added.
  EXPECT_EQ(ResolveReference("https://h:1", "x"), "https://h:1/x");
}

}  // namespace
}  // namespace updater::releases
