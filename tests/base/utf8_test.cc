/*
 * Checks DecodeRune, AppendRune and ToValidUTF8 on hand-written byte sequences and on a full round
 * trip. The same rule runs through the decoding and the replacing tests: a malformed sequence
 * costs one byte at a time, however long it claims to be.
 */
#include "internal/base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace updater {
namespace {

TEST(Utf8, DecodesOnlyWellFormedSequences) {
  struct Case {
    std::string_view text;
    char32_t code;
    std::size_t size;
    bool valid;
  };
  // For "\xc3\xa9" the lead byte gives 3 and the second byte 0x29, so the code is 3 * 64 + 41 =
  // 0xE9. Malformed rows expect size 1, which lets a caller step on by one byte, and empty text
  // expects size 0, so a loop must check for the end itself.
  const Case cases[] = {
      {"", kReplacementChar, 0, false},
      {"a", U'a', 1, true},
      {"\xc3\xa9z", U'\u00e9', 2, true},
      {"\xe2\x82\xac", U'\u20ac', 3, true},
      {"\xef\xbf\xbd", kReplacementChar, 3, true},  // a real U+FFFD is valid
      {"\xf4\x8f\xbf\xbf", U'\U0010ffff', 4, true},
      {"\x80", kReplacementChar, 1, false},              // stray continuation byte
      {"\xc0\xaf", kReplacementChar, 1, false},          // overlong
      {"\xe0\x9f\xbf", kReplacementChar, 1, false},      // overlong
      {"\xf0\x8f\xbf\xbf", kReplacementChar, 1, false},  // overlong
      {"\xed\xa0\x80", kReplacementChar, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", kReplacementChar, 1, false},  // above U+10FFFF
      {"\xe2\x82", kReplacementChar, 1, false},          // cut short
      {"\xe2\x82z", kReplacementChar, 1, false},         // bad continuation
      {"\xff", kReplacementChar, 1, false},
  };
  for (const Case& c : cases) {
    const Rune rune = DecodeRune(c.text);
    EXPECT_EQ(rune.code, c.code) << testing::PrintToString(c.text);
    EXPECT_EQ(rune.size, c.size) << testing::PrintToString(c.text);
    // Only this flag tells a real U+FFFD in the text from one that stands for a bad byte; the code
    // is the same in both.
    EXPECT_EQ(rune.valid, c.valid) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, EncodingRoundTripsEveryScalarValue) {
  for (char32_t code = 0; code <= 0x10FFFF; ++code) {
    // Surrogates are not scalar values and have no valid UTF-8 form, so they cannot round trip.
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    std::string text;
    AppendRune(text, code);
    const Rune rune = DecodeRune(text);
    // ASSERT stops at the first bad code, where EXPECT could print over a million failures.
    ASSERT_TRUE(rune.valid) << static_cast<std::uint32_t>(code);
    ASSERT_EQ(rune.code, code);
    ASSERT_EQ(rune.size, text.size());
  }
}

// Each bad byte becomes its own three-byte U+FFFD. In "\xe2\x82" the lead byte is replaced first,
// then the 0x82 left behind is a stray continuation byte and is replaced too, giving two.
TEST(Utf8, InvalidBytesAreReplacedOneByOne) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // cut short
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"a\x80z", "a\xef\xbf\xbdz"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ToValidUTF8(text), want);
}

}  // namespace
}  // namespace updater
