#ifndef UPDATER_INTERNAL_RELEASES_ENCODING_H_
#define UPDATER_INTERNAL_RELEASES_ENCODING_H_

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace updater::releases {

// Standard base64 (RFC 4648 alphabet with "+" and "/"), padded with "=".
std::string EncodeBase64(std::string_view bytes);

// Decodes standard padded base64. Carriage returns and line feeds anywhere
// are skipped; unused low bits of the last character need not be zero. Any
// other character, missing or misplaced padding, or a length (without the
// skipped characters) that is not a multiple of four is an error.
[[nodiscard]] std::expected<std::string, Error> DecodeBase64(std::string_view text);

// Lower-case hexadecimal, high half of each byte first.
std::string EncodeHex(std::string_view bytes);

// Decodes hexadecimal digits of either letter case; an odd length or any
// other character is an error.
[[nodiscard]] std::expected<std::string, Error> DecodeHex(std::string_view text);

// One UTF-8 sequence at the start of `text`. An empty text, or a byte that
// does not begin a valid, shortest-form sequence of a scalar value, gives
// U+FFFD with size 1 (size 0 for empty text), so invalid input is replaced
// one byte at a time.
struct Rune {
  char32_t code;
  std::size_t size;
};
inline constexpr char32_t kReplacementChar = 0xFFFD;
Rune DecodeRune(std::string_view text);

// `text` with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

// Appends the UTF-8 form of a scalar value.
void AppendRune(std::string& out, char32_t code);

}  // namespace updater::releases

#endif  // UPDATER_INTERNAL_RELEASES_ENCODING_H_
