/*
 * Checks the text encodings used by releases against fixed pairs: base64 and hex in both
 * directions, and JSON strings in the writing direction. The decoders return either bytes or an
 * error, so their tests check for a value before reading it. AppendJSONString instead adds to a
 * string owned by the caller and has no error result: invalid UTF-8 is replaced, not refused.
 */
#include "internal/releases/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/releases/encode.h"

namespace updater::releases {
namespace {

using namespace std::string_view_literals;

TEST(Base64, EncodesWithStandardAlphabetAndPadding) {
  EXPECT_EQ(EncodeBase64(""), "");
  EXPECT_EQ(EncodeBase64("f"), "Zg==");
  EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
  EXPECT_EQ(EncodeBase64("foo"), "Zm9v");
  EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
  // The bits of fb ff bf split into 62, 63, 62, 63, the two alphabet positions where standard and
  // URL base64 differ.
  EXPECT_EQ(EncodeBase64("\xfb\xff\xbf"), "+/+/");
}

TEST(Base64, DecodesPaddedTextSkippingLineBreaksOnly) {
  // Padding has to complete the last group of four and end the text, though line breaks may stand
  // even between two "=". "Zh==" decodes like "Zg==" because h is 33 and g is 32, which differ
  // only in the four low bits that a one-byte group drops.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zm\r\n9v\n", "foo"},
      {"\r\nZg=\n=", "f"},
      {"Zh==", "f"},  // unused low bits need not be zero
      {"Zm9=", "fo"},
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zm9", std::nullopt},
      {"Zg===", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Z=g=", std::nullopt},
      {"Zm9v Zg==", std::nullopt},
      {"Zm9v\tZg==", std::nullopt},
      {"Zm-_", std::nullopt},  // URL alphabet
      {"Zm9v\0"sv, std::nullopt},
      {"Zm9v\xc3\xa9=", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const auto got = DecodeBase64(text);
    if (want) {
      ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message();
      EXPECT_EQ(*got, *want) << text;
    } else {
      EXPECT_FALSE(got.has_value()) << text;
    }
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Dropping 0 to 5 leading bytes gives lengths 256 down to 251, so each remainder by three, and
  // with it each amount of padding, occurs twice.
  for (std::size_t n = 0; n < 6; ++n) {
    const std::string bytes = all.substr(n);
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)).value(), bytes);
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(EncodeHex("\x01\xab\xff"sv), "01abff");
  EXPECT_EQ(DecodeHex("01abFF").value(), "\x01\xab\xff"sv);
  EXPECT_EQ(DecodeHex("").value(), "");
  for (const std::string_view bad : {"0", "abc", "0g", "g0", " 01", "0x01"}) {
    EXPECT_FALSE(DecodeHex(bad).has_value()) << bad;
  }
}

TEST(JSONString, EscapesWhatJsonNeedsPlusHtmlCharactersAndLineSeparators) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain é €", "\"plain \xc3\xa9 \xe2\x82\xac\""},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x7f"sv, "\"\\u0001\\u001f\x7f\""},
      {"\0"sv, R"("\u0000")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xffz\xe2\x82", R"("a\ufffdz\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
  };
  for (const auto& [text, want] : cases) {
    std::string out;
    AppendJSONString(out, text);
    EXPECT_EQ(out, want) << text;
  }
}

}  // namespace
}  // namespace updater::releases
