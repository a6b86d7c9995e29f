/*
 * Splits absolute URLs into checked parts, and resolves references against a base by working on
 * the text alone. ParseUrl checks the characters of each part and returns nothing on a bad one.
 * ResolveReference goes through Split, which rejects nothing, and joins the chosen pieces again,
 * so a caller that needs a checked target must parse the result. Neither path decodes percent
 * escapes.
 */
#include "internal/releases/url.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

namespace updater::releases {
namespace {

bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Whether every character is unreserved, a sub-delimiter, one of `extra`, or
// part of a well-formed percent escape.
bool OnlyURLChars(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the escape starts at 1, and 1 + 2 reaches
      // the size of 3.
      if (i + 2 >= text.size()) return false;
      if (!IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) return false;
      i += 2;
    } else if (!IsUnreserved(c) && !IsSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// host [":" port], with host a registered name, an IPv4 address or a
// bracketed IP literal.
bool ValidHostPort(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:443" the bracket closes at 4, so the 3 characters "::1" are checked here and
    // ":443" is left for the port. Colons are allowed only inside the brackets.
    if (!OnlyURLChars(host.substr(1, close - 1), ":")) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // Only the last colon can start a port. In "a:b:80" the host becomes "a:b", and its remaining
    // colon fails the character check.
    const std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (!OnlyURLChars(host, "")) return false;
  }
  // An empty port passes, so "host:" is as valid as "host".
  return std::ranges::all_of(port, IsDigit);
}

// The parts of a URI reference (RFC 3986, appendix B); an absent part differs
// from an empty one.
struct Reference {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool IsScheme(std::string_view text) {
  if (text.empty() || !IsAlpha(text.front())) return false;
  return std::ranges::all_of(text, [](char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; });
}

// The returned views point into `text`, which must outlive them.
Reference Split(std::string_view text) {
  Reference ref;
  // The fragment is cut off first because a "?" after the "#" belongs to it and must not start a
  // query.
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    ref.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (const auto question = text.find('?'); question != std::string_view::npos) {
    ref.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  // A colon counts only after a well-formed scheme: "a/b:c" stays a path, since "/" cannot be part
  // of a scheme.
  if (const auto colon = text.find(':'); colon != std::string_view::npos && IsScheme(text.substr(0, colon))) {
    ref.scheme = text.substr(0, colon);
    text = text.substr(colon + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const auto slash = text.find('/');
    // Without a slash the count is npos, which takes all the rest as authority. Otherwise the
    // slash stays with the path.
    ref.authority = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  ref.path = text;
  return ref;
}

// RFC 3986, 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  auto drop_last = [&] { out.erase(std::min(out.size(), out.rfind('/'))); };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      // Two characters are right for both forms: "./x" leaves "x", and "/./x" leaves "/x".
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      // The slash after the dots stays to begin the next segment. For "/a/b/../c" the output is
      // "/a/b" at this point, loses "/b", and ends as "/a/c".
      in.remove_prefix(3);
      drop_last();
    } else if (in == "/..") {
      in = "/";
      drop_last();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so that a leading slash moves with its segment: "/a/b" is taken as
      // "/a", then "/b".
      const auto end = in.find('/', 1);
      out.append(in.substr(0, end));
      in = end == std::string_view::npos ? std::string_view() : in.substr(end);
    }
  }
  return out;
}

}  // namespace

std::optional<Url> ParseUrl(std::string_view text) {
  // scheme ":" "//" authority path-abempty [ "?" query ] [ "#" fragment ]
  const std::size_t colon = text.find(':');
  // A colon was found by the time text[0] is read, so the text is not empty.
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(text[0])) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::ranges::all_of(scheme,
                           [](char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; })) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);

  Url url;
  url.scheme.reserve(scheme.size());
  // Folded here so that callers can compare with a lower-case name: "HTTPS" becomes "https".
  for (const char c : scheme) url.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);

  std::string_view fragment;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  // The last "@" ends the userinfo. An earlier one stays in it and fails the check below, so
  // "a@b@host" is refused. The userinfo text is not kept, only the flag.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_userinfo = true;
    if (!OnlyURLChars(authority.substr(0, at), ":")) return std::nullopt;
    authority = authority.substr(at + 1);
  }
  // The path needs no "?" among its extras, since the query is already cut off. A second "#" is
  // left in the fragment and refused.
  if (!ValidHostPort(authority) || !OnlyURLChars(path, ":@/") || !OnlyURLChars(query, ":@/?") ||
      !OnlyURLChars(fragment, ":@/?")) {
    return std::nullopt;
  }
  url.host = authority;
  url.path = path;
  url.query = query;
  url.fragment = fragment;
  return url;
}

std::string ResolveReference(std::string_view base_text, std::string_view ref_text) {
  const Reference base = Split(base_text);
  const Reference ref = Split(ref_text);
  // The parts of `target` are views into the two arguments; only the path, which may be rewritten,
  // gets a string of its own.
  Reference target;
  std::string path;
  if (ref.scheme) {
    // A reference with its own scheme takes nothing from the base.
    target = ref;
    path = RemoveDotSegments(ref.path);
  } else {
    target.scheme = base.scheme;
    if (ref.authority) {
      target.authority = ref.authority;
      path = RemoveDotSegments(ref.path);
      target.query = ref.query;
    } else {
      target.authority = base.authority;
      if (ref.path.empty()) {
        path = base.path;
        // An empty path means the base document itself: "#x" against "/a?b" gives "/a?b#x". A lone
        // "?" is a present but empty query, so it replaces the base's.
        target.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path.starts_with('/')) {
          path = RemoveDotSegments(ref.path);
        } else if (base.authority && base.path.empty()) {
          // The added slash keeps the path from running into the host name.
          path = RemoveDotSegments("/" + std::string(ref.path));
        } else {
          const auto slash = base.path.rfind('/');
          const auto directory = slash == std::string_view::npos ? std::string_view() : base.path.substr(0, slash + 1);
          // The base's last segment is replaced: "../c" against "/a/b" joins to "/a/../c" and
          // reduces to "/c".
          path = RemoveDotSegments(std::string(directory) + std::string(ref.path));
        }
        target.query = ref.query;
      }
    }
  }
  // The base's fragment is never carried over.
  target.fragment = ref.fragment;

  std::string text;
  // Delimiters follow presence, not content, so a present but empty query still writes its "?".
  if (target.scheme) text.append(*target.scheme).append(":");
  if (target.authority) text.append("//").append(*target.authority);
  text.append(path);
  if (target.query) text.append("?").append(*target.query);
  if (target.fragment) text.append("#").append(*target.fragment);
  return text;
}

}  // namespace updater::releases
