#ifndef UPDATER_INTERNAL_RELEASES_URL_H_
#define UPDATER_INTERNAL_RELEASES_URL_H_

#include <optional>
#include <string>
#include <string_view>

namespace updater::releases {

// An absolute URL split by RFC 3986. `scheme` is folded to lower case; every
// other part is exactly as written. An empty query or fragment after a lone
// "?" or "#" counts as none.
struct Url {
  std::string scheme;
  bool has_userinfo = false;  // an "@" anywhere in the authority
  std::string host;           // host and port as written ("Host:443")
  std::string path;
  std::string query;
  std::string fragment;
};

// Nothing when `text` is not an absolute URL with an authority.
std::optional<Url> ParseUrl(std::string_view text);

// The target of the reference `ref` found at `base`, resolved as RFC 3986
// (5.2) says; every part other than the path is kept as written. Redirect
// targets are resolved here rather than by libcurl so that the origin
// policy judges exactly the text that is requested.
std::string ResolveReference(std::string_view base, std::string_view ref);

}  // namespace updater::releases

#endif  // UPDATER_INTERNAL_RELEASES_URL_H_
