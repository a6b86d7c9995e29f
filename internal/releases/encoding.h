#ifndef UPDATER_INTERNAL_RELEASES_ENCODING_H_
#define UPDATER_INTERNAL_RELEASES_ENCODING_H_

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

}  // namespace updater::releases

#endif  // UPDATER_INTERNAL_RELEASES_ENCODING_H_
