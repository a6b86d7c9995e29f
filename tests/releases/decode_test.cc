/*
 * Runs Decode over tables of JSON texts and compares the filled value, or the error, with what the
 * row expects. Decode writes into the object passed in and reports success or failure through the
 * returned Status. Sample describes its members in Fields(), which pairs JSON names with member
 * pointers; Manifest and envelope go through the same call, and a TextMap is decoded directly with
 * names as keys. Accepted rows compare the whole value, while refused rows compare the exact
 * message only where one is given.
 */
#include "internal/releases/decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/releases/envelope.h"
#include "internal/releases/manifest.h"

namespace updater::releases {
namespace {

// One field of every kind.
struct Sample {
  std::string Text{};
  std::int64_t Signed = 0;
  std::uint64_t Unsigned = 0;
  bool Flag = false;
  Bytes Data{};
  TextMap Map{};
  std::string MinUpdater{};
  std::string Keys{};

  // These names are the JSON spellings that the cases below use or vary. The last two members are
  // texts again, not new kinds: "min_updater" gives the cases a name with an underscore, and
  // "keys" one with both k and s, the two letters that have a non-ASCII folding partner. A new
  // kind of field needs an entry here before a case can reach it.
  static constexpr auto Fields() {
    return std::to_array<Field<Sample>>({
        {"text", &Sample::Text},
        {"signed", &Sample::Signed},
        {"unsigned", &Sample::Unsigned},
        {"flag", &Sample::Flag},
        {"data", &Sample::Data},
        {"map", &Sample::Map},
        {"min_updater", &Sample::MinUpdater},
        {"keys", &Sample::Keys},
    });
  }
  // Compares all members, so a case that leaves a member out of its expected value also checks
  // that Decode left it at its default.
  friend bool operator==(const Sample&, const Sample&) = default;
  // Used by the test library to print a mismatch. The map shows only its size, so two maps of
  // equal size with different contents look the same in the output.
  friend std::ostream& operator<<(std::ostream& out, const Sample& s) {
    return out << "{text=" << s.Text << " signed=" << s.Signed << " unsigned=" << s.Unsigned << " flag=" << s.Flag
               << " data=" << s.Data.data << " map=" << s.Map.size() << " min_updater=" << s.MinUpdater
               << " keys=" << s.Keys << "}";
  }
};

// The expected value names only the members a case sets; designated initializers leave the rest at
// the defaults of Sample.
struct Accepted {
  std::string_view json;
  Sample want;
};

TEST(Decode, AcceptsWhatTheReaderRulesAllow) {
  const Accepted cases[] = {
      {R"({})", {}},
      {R"(null)", {}},
      {" \t\r\n{} \t\r\n", {}},
      {R"({"text":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", {.Text = "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80"}},
      {R"({"text":"x\u0000y"})", {.Text = std::string("x\0y", 3)}},
      {R"({"signed":-9223372036854775808})", {.Signed = INT64_MIN}},
      {R"({"signed":9223372036854775807})", {.Signed = INT64_MAX}},
      {R"({"signed":-0})", {}},
      {R"({"unsigned":18446744073709551615})", {.Unsigned = UINT64_MAX}},
      {R"({"flag":true})", {.Flag = true}},
      {R"({"data":"AP8Q"})", {.Data = {std::string("\x00\xff\x10", 3)}}},
      {R"({"data":"AP\r\n8Q\n"})", {.Data = {std::string("\x00\xff\x10", 3)}}},
      {R"({"data":""})", {}},
      {R"({"map":{"b":"2","a":"1","a":"3","n":null}})", {.Map = {{"a", "3"}, {"b", "2"}, {"n", ""}}}},
      // Names match without regard to case; "_" must match exactly.
      {R"({"TEXT":"a","Flag":true,"MIN_UPDATER":"m"})", {.Text = "a", .Flag = true, .MinUpdater = "m"}},
      // Later members win, also when the names differ in case only.
      {R"({"Unsigned":5,"unsigned":6})", {.Unsigned = 6}},
      // A later null leaves an earlier text, number or boolean as it was, and
      // empties a byte string or a map.
      {R"({"text":"a","text":null,"flag":true,"flag":null,"signed":-2,"signed":null})",
       {.Text = "a", .Signed = -2, .Flag = true}},
      {R"({"data":"AQ==","data":null,"map":{"a":"b"},"map":null})", {}},
      // U+212A KELVIN SIGN folds to k, U+017F LONG S to s.
      {"{\"\xe2\x84\xaa"
       "eys\":\"k\"}",
       {.Keys = "k"}},
      {"{\"key\xc5\xbf\":\"s\"}", {.Keys = "s"}},
      // null leaves every kind at its zero value.
      {R"({"text":null,"signed":null,"unsigned":null,"flag":null,"data":null,"map":null})", {}},
      // An escaped surrogate without its partner becomes U+FFFD.
      {R"({"text":"\ud800"})", {.Text = "\xef\xbf\xbd"}},
      {R"({"text":"\udc00\ud83d\ude00\uDBFFx"})", {.Text = "\xef\xbf\xbd\xf0\x9f\x98\x80\xef\xbf\xbdx"}},
      {R"({"text":"\ud800\u0041"})",
       {.Text = "\xef\xbf\xbd"
                "A"}},
      {R"({"text":"\\ud800"})", {.Text = "\\ud800"}},
      // Invalid UTF-8 becomes U+FFFD, one per byte.
      {"{\"text\":\"a\xff\xe2\x82z\xed\xa0\x80\"}",
       {.Text = "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}},
  };
  // A new Sample per case keeps members set by one text from showing up in the next comparison.
  // The ASSERT leaves the test at the first refused text, because there would be no decoded value
  // worth comparing.
  for (const auto& c : cases) {
    Sample got;
    const Status status = Decode(c.json, got);
    ASSERT_TRUE(status.has_value()) << c.json << ": " << status.error().message();
    EXPECT_EQ(got, c.want) << c.json;
  }
}

// An exact message is stated for early ends, trailing data and most unknown names. For the rest
// only the refusal matters, plus that it isn't mistaken for trailing data.
struct Refused {
  std::string_view json;
  std::optional<std::string_view> message;  // nothing: any reader error but "trailing JSON data"
};

TEST(Decode, RefusesWhatTheReaderRulesForbid) {
  using namespace std::string_view_literals;
  // Texts with a NUL byte carry the sv suffix. Without it the view would be built from a char
  // pointer and end at the first NUL, so "{}\0" would shrink to "{}" and be accepted. The number
  // cases sit one step outside the ranges: 9223372036854775808 is INT64_MAX + 1 and
  // 18446744073709551616 is UINT64_MAX + 1. Forms such as 1.0 and 1e2 are refused although their
  // value is whole, and -0 is refused for an unsigned member but accepted for a signed one.
  const Refused cases[] = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"text":"ab)", "unexpected end of JSON input"},
      {R"({"text":"a")", "unexpected end of JSON input"},
      {"{}x", "trailing JSON data"},
      {"{} {}", "trailing JSON data"},
      {"{}{", "trailing JSON data"},
      {"{}]", "trailing JSON data"},
      {"{} null", "trailing JSON data"},
      {"{}\0"sv, "trailing JSON data"},
      {"{}\n\0"sv, "trailing JSON data"},
      {"\0{}"sv, std::nullopt},
      {"{\"text\":\"a\0\"}"sv, std::nullopt},
      {R"({"extra":1})", R"(unknown JSON member "extra")"},
      {R"({"a\nb":1})", R"(unknown JSON member "a\nb")"},
      {R"({"minupdater":"x"})", R"(unknown JSON member "minupdater")"},
      {R"({"min-updater":"x"})", R"(unknown JSON member "min-updater")"},
      {"{\"texT\xc4\xb1\":\"x\"}", std::nullopt},  // dotless i does not fold to ASCII i
      {R"({"text":1})", std::nullopt},
      {R"({"text":true})", std::nullopt},
      {R"({"text":["a"]})", std::nullopt},
      {R"({"text":{"a":"b"}})", std::nullopt},
      {R"({"signed":"1"})", std::nullopt},
      {R"({"signed":1.0})", std::nullopt},
      {R"({"signed":1e2})", std::nullopt},
      {R"({"signed":1E2})", std::nullopt},
      {R"({"signed":9223372036854775808})", std::nullopt},
      {R"({"signed":-9223372036854775809})", std::nullopt},
      {R"({"unsigned":18446744073709551616})", std::nullopt},
      {R"({"unsigned":-1})", std::nullopt},
      {R"({"unsigned":-0})", std::nullopt},
      {R"({"signed":01})", std::nullopt},
      {R"({"signed":+1})", std::nullopt},
      {R"({"flag":1})", std::nullopt},
      {R"({"flag":"true"})", std::nullopt},
      {R"({"data":"AP8"})", std::nullopt},
      {R"({"data":1})", std::nullopt},
      {R"({"map":{"a":1}})", std::nullopt},
      {R"({"map":{"a":{}}})", std::nullopt},
      {R"({"map":["a"]})", std::nullopt},
      {R"([])", std::nullopt},
      {R"("text")", std::nullopt},
      {R"(1)", std::nullopt},
      {R"(true)", std::nullopt},
      {R"({"text":"a",})", std::nullopt},
      {R"({'text':"a"})", std::nullopt},
      {R"({"text":"a"/*c*/})", std::nullopt},
      {"{\"text\":\"a\tb\"}", std::nullopt},  // raw control character
      {R"({"text":"\x41"})", std::nullopt},
      {R"({"signed":NaN})", std::nullopt},
  };
  for (const auto& c : cases) {
    Sample got;
    const Status status = Decode(c.json, got);
    ASSERT_FALSE(status.has_value()) << "accepted: " << c.json;
    // Tests whether a message was given, not whether it is empty; the comparison then needs the
    // full text to match.
    if (c.message) {
      EXPECT_EQ(status.error().message(), *c.message) << c.json;
    } else {
      EXPECT_NE(status.error().message(), "trailing JSON data") << c.json;
    }
  }
}

// A reader that called itself once per bracket could run out of stack here and crash the test
// program instead of returning an error. The deep text is tried at the top level, as a text
// member, as a map value inside a struct and as a value of a bare map, since those are different
// places where a value is expected.
TEST(Decode, DeeplyNestedInputIsRefusedWithoutRecursing) {
  const std::string open(100000, '[');
  Sample sample;
  EXPECT_FALSE(Decode(open, sample).has_value());
  EXPECT_FALSE(Decode(R"({"text":)" + open, sample).has_value());
  EXPECT_FALSE(Decode(R"({"map":{"a":)" + open, sample).has_value());
  TextMap map;
  EXPECT_FALSE(Decode(R"({"a":)" + open, map).has_value());
  // After a complete first value, anything left is only trailing data.
  EXPECT_EQ(Decode("{}" + open, sample).error().message(), "trailing JSON data");
  EXPECT_EQ(Decode("{}" + std::string(100000, '{'), sample).error().message(), "trailing JSON data");
}

// A bare map has no list of known names, so no folding takes place: "B" and "b" stay separate
// keys, while the repeated "b" keeps its later value "3". A null value still creates its key, with
// an empty text, and the empty name is a key like the others.
TEST(Decode, MapTakesEveryNameAsAKey) {
  TextMap map;
  ASSERT_TRUE(Decode(R"({"B":"1","b":"2","b":"3","x":null,"":"e"})", map).has_value());
  EXPECT_EQ(map, (TextMap{{"", "e"}, {"B", "1"}, {"b", "3"}, {"x", ""}}));

  // A top-level null counts as success and leaves the map empty, just as it leaves a Sample at its
  // defaults.
  TextMap from_null;
  ASSERT_TRUE(Decode("null", from_null).has_value());
  EXPECT_TRUE(from_null.empty());

  for (const std::string_view bad :
       {R"([])", R"({"a":1})", R"({"a":true})", R"({"a":[]})", R"("a")", R"({"a":"b"}x)"}) {
    TextMap refused;
    EXPECT_FALSE(Decode(bad, refused).has_value()) << bad;
  }
}

// Decode looks at shape alone: this manifest lacks most of what a release needs and is still
// accepted. Checking the rules is a separate step, so a successful Decode must not be taken for a
// valid manifest.
TEST(Decode, ManifestMembersMatchTheirKeysInAnyCase) {
  Manifest manifest;
  ASSERT_TRUE(Decode(R"({"SCHEMA":1,"Min_Updater":1,"UNPACKED_SIZE":7,"Sha256":"ab","SEQUENCE":5})", manifest));
  EXPECT_EQ(manifest.Schema, 1);
  EXPECT_EQ(manifest.MinUpdater, 1);
  EXPECT_EQ(manifest.UnpackedSize, 7);
  EXPECT_EQ(manifest.SHA256, "ab");
  EXPECT_EQ(manifest.Sequence, 5u);

  envelope shape;
  EXPECT_TRUE(Decode(R"({"KEY_ID":"a","PAYLOAD":"b","SIGNATURE":"c"})", shape));
  EXPECT_EQ(shape.KeyID, "a");
  // An unknown name is refused here as well, even though the other member in the text is a known
  // one.
  envelope extra;
  EXPECT_FALSE(Decode(R"({"key_id":"a","extra":"b"})", extra));
}

}  // namespace
}  // namespace updater::releases
