#include "cmd/updater/quote.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace updater::cmd {
namespace {

constexpr std::pair<char32_t, char32_t> kPrintable[] = {
#include "cmd/updater/printable_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

struct Decoded {
  char32_t code_point;
  std::size_t width;  // 0: the first byte does not start valid UTF-8
};

// Decodes the code point at the start of `text` (not empty). Overlong forms,
// surrogates, values past U+10FFFF and truncated sequences are invalid, and
// then only the first byte is consumed, so each bad byte is shown by itself.
Decoded DecodeUtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t width;
  char32_t cp;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return {0, 0};
  }
  if (text.size() < width) return {0, 0};
  for (std::size_t i = 1; i < width; ++i) {
    const unsigned char b = byte(i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, width};
}

void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void AppendEscaped(std::string& out, char32_t cp, std::string_view bytes) {
  if (cp == '"' || cp == '\\') {
    out += '\\';
    out += static_cast<char>(cp);
    return;
  }
  if (IsPrintable(cp)) {
    out += bytes;
    return;
  }
  switch (cp) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (cp < ' ' || cp == 0x7F) {
    out += "\\x";
    AppendHex(out, cp, 2);
  } else if (cp < 0x10000) {
    out += "\\u";
    AppendHex(out, cp, 4);
  } else {
    out += "\\U";
    AppendHex(out, cp, 8);
  }
}

}  // namespace

bool IsPrintable(char32_t code_point) {
  const auto* end = std::end(kPrintable);
  const auto* it = std::upper_bound(std::begin(kPrintable), end, code_point,
                                    [](char32_t cp, const auto& range) { return cp < range.first; });
  return it != std::begin(kPrintable) && code_point <= std::prev(it)->second;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const Decoded d = DecodeUtf8(text);
    if (d.width == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    AppendEscaped(out, d.code_point, text.substr(0, d.width));
    text.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

}  // namespace updater::cmd
