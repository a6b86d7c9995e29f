/*
 * Builds a quoted, escaped copy of arbitrary bytes. Quote decodes one rune at a time and hands
 * valid ones to AppendEscaped, which tries its cases in a fixed order. IsPrintable decides which
 * of the remaining code points pass through unchanged.
 */
#include "internal/flags/quote.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "internal/base/utf8.h"

namespace updater {
namespace {

// Inclusive first and last code points; the binary search in IsPrintable needs them sorted and
// without overlap.
constexpr std::pair<char32_t, char32_t> kPrintable[] = {
#include "internal/flags/printable_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void AppendEscaped(std::string& out, char32_t cp, std::string_view bytes) {
  // Tested before IsPrintable, since both characters are printable and would otherwise go out
  // bare.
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
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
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
  // Finds the first range that starts past the code point, so only the range before it can hold
  // it.
  const auto* it = std::upper_bound(std::begin(kPrintable), end, code_point,
                                    [](char32_t cp, const auto& range) { return cp < range.first; });
  return it != std::begin(kPrintable) && code_point <= std::prev(it)->second;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const Rune rune = DecodeRune(text);
    // Only one byte is consumed, so decoding resumes right after it: FF 41 gives \xffA.
    if (!rune.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    AppendEscaped(out, rune.code, text.substr(0, rune.size));
    text.remove_prefix(rune.size);
  }
  out += '"';
  return out;
}

}  // namespace updater
