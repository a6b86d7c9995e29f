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
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
  char* o = out.data();
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    o[0] = kBase64Alphabet[group >> 18 & 63];
    o[1] = kBase64Alphabet[group >> 12 & 63];
    o[2] = kBase64Alphabet[group >> 6 & 63];
    o[3] = kBase64Alphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    o[0] = kBase64Alphabet[group >> 18 & 63];
    o[1] = kBase64Alphabet[group >> 12 & 63];
    if (rest == 2) o[2] = kBase64Alphabet[group >> 6 & 63];
  }
  return out;
}

std::expected<std::string, Error> DecodeBase64(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t size = 0;
  std::size_t index = 0;  // position among the significant characters, for errors
  std::uint32_t group = 0;
  int in_group = 0;
  int padding = 0;
  std::size_t at = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding fills the last one or two places of the final group.
      if (in_group < 2) return IllegalBase64(index);
      ++padding;
    } else {
      const int value = kBase64Values[static_cast<unsigned char>(c)];
      if (value == kInvalid || padding > 0) return IllegalBase64(index);
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    ++index;
    if (++in_group < 4) continue;
    group <<= 6 * padding;
    out[size++] = static_cast<char>(group >> 16 & 0xFF);
    if (padding < 2) out[size++] = static_cast<char>(group >> 8 & 0xFF);
    if (padding < 1) out[size++] = static_cast<char>(group & 0xFF);
    if (padding > 0) {
      ++at;
      break;
    }
    group = 0;
    in_group = 0;
  }
  if (in_group != 0 && in_group != 4) return IllegalBase64(index);
  // After the padded group nothing but line breaks may follow.
  if (text.find_first_not_of("\r\n", at) != std::string_view::npos) return IllegalBase64(index);
  out.resize(size);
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
    // Runs of ASCII, the common case, are copied whole.
    std::size_t ascii = 0;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    out.append(text.substr(0, ascii));
    text.remove_prefix(ascii);
    if (text.empty()) break;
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
