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

}  // namespace updater::releases

#endif  // UPDATER_INTERNAL_RELEASES_URL_H_
