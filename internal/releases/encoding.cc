/*
 * Converts raw bytes to base64 or hexadecimal text and back, with no mutable state shared between
 * calls. The base64 decoder looks characters up in a table built at compile time from the
 * encoder's own alphabet, so the two directions cannot disagree. The decoders return either the
 * whole result or an error, which names the input position except for hex of odd length.
 */
#include "internal/releases/encoding.h"

#include <array>
#include <cstdint>

namespace updater::releases {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr int kInvalid = -1;

constexpr std::array<int, 256> Base64Values() {
  std::array<int, 256> values{};
  values.fill(kInvalid);
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    // The index goes through unsigned char because plain char may be signed, and a byte above 127
    // would then give a negative index.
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
  // Four characters for each started group of three bytes, prefilled with '=' so that a short last
  // group needs no padding step: the single byte 0x4D gives "TQ==", where only the first two
  // places are overwritten.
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
  // An upper bound, since line breaks only lengthen the text; size counts the bytes really written
  // and trims the string at the end.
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
    // Padding adds no bits to group, so the missing six-bit places are made up here: "TQ==" holds
    // 19 and 16, which make 0x4D0, and the shift by 12 gives 0x4D0000, whose top byte is the one
    // byte written.
    group <<= 6 * padding;
    out[size++] = static_cast<char>(group >> 16 & 0xFF);
    if (padding < 2) out[size++] = static_cast<char>(group >> 8 & 0xFF);
    if (padding < 1) out[size++] = static_cast<char>(group & 0xFF);
    if (padding > 0) {
      // The break skips the loop's own increment; without this step the search below would start
      // on the final '=' and refuse valid text.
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
    // A bad last digit is reported ahead of the odd length: "abz" names byte 2, while "abc" fails
    // for its length.
    if (HexValue(text.back()) == kInvalid) {
      return Fail("invalid hex digit at input byte " + std::to_string(text.size() - 1));
    }
    return Fail("odd length hex string");
  }
  return out;
}

}  // namespace updater::releases
