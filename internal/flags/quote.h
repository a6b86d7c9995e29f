#ifndef UPDATER_INTERNAL_FLAGS_QUOTE_H_
#define UPDATER_INTERNAL_FLAGS_QUOTE_H_

#include <string>
#include <string_view>

namespace updater {

// `text` in double quotes the way the flag messages show a value: `"` and `\`
// backslashed; \a \b \f \n \r \t \v by name; other control bytes and every
// byte that is not part of valid UTF-8 as \xHH; code points that are not
// printable (not a letter, mark, number, punctuation, symbol or the ASCII
// space) as \uHHHH or \UHHHHHHHH; everything else as it is. Lower-case hex.
std::string Quote(std::string_view text);

// Whether `code_point` is a letter, mark, number, punctuation, symbol or U+0020.
bool IsPrintable(char32_t code_point);

}  // namespace updater

#endif  // UPDATER_INTERNAL_FLAGS_QUOTE_H_
