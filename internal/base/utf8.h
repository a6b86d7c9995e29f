#ifndef UPDATER_INTERNAL_BASE_UTF8_H_
#define UPDATER_INTERNAL_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

// The one UTF-8 decoder and encoder of the system. Only well-formed UTF-8 is
// decoded: no overlong forms, surrogates, values past U+10FFFF or truncated
// sequences. Each byte that does not begin a well-formed sequence stands for
// itself, so invalid input is read one byte at a time.
namespace updater {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One sequence at the start of `text`.
struct Rune {
  char32_t code;
  std::size_t size;  // bytes taken from the text
  bool valid;        // false: `text` was empty (size 0) or its first byte begins no well-formed sequence (size 1)
};

// The sequence at the start of `text`; an invalid one gives U+FFFD.
Rune DecodeRune(std::string_view text);

// Appends the UTF-8 form of a scalar value.
void AppendRune(std::string& out, char32_t code);

// `text` with every byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

}  // namespace updater

#endif  // UPDATER_INTERNAL_BASE_UTF8_H_
