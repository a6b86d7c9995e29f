/*
 * Decodes, encodes and repairs UTF-8. DecodeRune judges the sequence at the front of a text and
 * says how many bytes to skip; ToValidUTF8 loops on it, copying good sequences unchanged and
 * writing U+FFFD through AppendRune for each bad byte.
 */
#include "internal/base/utf8.h"

namespace updater {

Rune DecodeRune(std::string_view text) {
  if (text.empty()) return {kReplacementChar, 0, false};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t size = 0;
  char32_t code = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, code = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, code = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return {kReplacementChar, 1, false};
  }
  // Only one byte is given up, so the bytes after a cut sequence are examined afresh.
  if (text.size() < size) return {kReplacementChar, 1, false};
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return {kReplacementChar, 1, false};
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code = code << 6 | (b & 0x3F);
  }
  return {code, size, true};
}

void AppendRune(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  // A first guess only: a replaced byte grows to three.
  out.reserve(text.size());
  while (!text.empty()) {
    // Runs of ASCII, the common case, are copied whole.
    std::size_t ascii = 0;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    out.append(text.substr(0, ascii));
    text.remove_prefix(ascii);
    // Without this, text ending in ASCII would gain a U+FFFD, since DecodeRune calls empty input
    // invalid.
    if (text.empty()) break;
    const Rune rune = DecodeRune(text);
    if (rune.valid) {
      out.append(text.substr(0, rune.size));
    } else {
      AppendRune(out, kReplacementChar);
    }
    text.remove_prefix(rune.size);
  }
  return out;
}

}  // namespace updater
