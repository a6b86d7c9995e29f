#include "internal/releases/encoding.h"

#include <array>
#include <cstdint>

namespace updater::releases {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr int kInvalid = -1;

constexpr std::array<int, 256> Base64Values() {
  std::array<int, 256> values{};
  values.fill(kInvalid);
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int>(i);
  }
  return values;
}
constexpr std::array<int, 256> kBase64Values = Base64Values();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return kInvalid;
}

std::unexpected<Error> IllegalBase64(std::size_t offset) {
  return Fail("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64Alphabet[group >> 18 & 63];
    out += kBase64Alphabet[group >> 12 & 63];
    out += kBase64Alphabet[group >> 6 & 63];
    out += kBase64Alphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kBase64Alphabet[group >> 18 & 63];
    out += kBase64Alphabet[group >> 12 & 63];
    out += rest == 2 ? kBase64Alphabet[group >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::string, Error> DecodeBase64(std::string_view text) {
  std::string chars;  // the text without the line breaks it may carry
  chars.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') chars += c;
  }
  if (chars.size() % 4 != 0) return IllegalBase64(chars.size() / 4 * 4);

  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (std::size_t i = 0; i < chars.size(); i += 4) {
    const bool last = i + 4 == chars.size();
    std::uint32_t group = 0;
    std::size_t data_chars = 4;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = chars[i + j];
      if (c == '=') {
        // Padding only in the last group, only in its last one or two
        // places, and nothing but padding after it.
        if (!last || j < 2 || (j == 2 && chars[i + 3] != '=')) return IllegalBase64(i + j);
        data_chars = j;
        break;
      }
      const int value = kBase64Values[static_cast<unsigned char>(c)];
      if (value == kInvalid) return IllegalBase64(i + j);
      group |= static_cast<std::uint32_t>(value) << (18 - 6 * j);
    }
    out += static_cast<char>(group >> 16 & 0xFF);
    if (data_chars >= 3) out += static_cast<char>(group >> 8 & 0xFF);
    if (data_chars == 4) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

std::string EncodeHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xF];
  }
  return out;
}

std::expected<std::string, Error> DecodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high == kInvalid || low == kInvalid) {
      return Fail("invalid hex digit at input byte " + std::to_string(high == kInvalid ? i : i + 1));
    }
    out += static_cast<char>(high << 4 | low);
  }
  if (text.size() % 2 != 0) {
    if (HexValue(text.back()) == kInvalid) {
      return Fail("invalid hex digit at input byte " + std::to_string(text.size() - 1));
    }
    return Fail("odd length hex string");
  }
  return out;
}

Rune DecodeRune(std::string_view text) {
  if (text.empty()) return {kReplacementChar, 0};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  constexpr Rune kBad{kReplacementChar, 1};
  auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    if (i >= text.size()) return false;
    const auto b = static_cast<unsigned char>(text[i]);
    return b >= low && b <= high;
  };
  auto bits = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i]) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!continuation(1)) return kBad;
    return {static_cast<char32_t>(b0 & 0x1F) << 6 | bits(1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // No overlong forms (E0 A0..) and no surrogates (ED ..9F).
    const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
    if (!continuation(1, low, high) || !continuation(2)) return kBad;
    return {static_cast<char32_t>(b0 & 0x0F) << 12 | bits(1) << 6 | bits(2), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // No overlong forms (F0 90..) and nothing above U+10FFFF (F4 ..8F).
    const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!continuation(1, low, high) || !continuation(2) || !continuation(3)) return kBad;
    return {static_cast<char32_t>(b0 & 0x07) << 18 | bits(1) << 12 | bits(2) << 6 | bits(3), 4};
  }
  return kBad;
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
  out.reserve(text.size());
  while (!text.empty()) {
    const Rune rune = DecodeRune(text);
    if (rune.code == kReplacementChar && rune.size == 1) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(text.substr(0, rune.size));
    }
    text.remove_prefix(rune.size);
  }
  return out;
}

}  // namespace updater::releases
