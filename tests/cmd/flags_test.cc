/*
 * Checks flag parsing, number reading and quoting in process, comparing exact values, texts and
 * error kinds. The parsing tests go through one helper that defines the command's options on a new
 * flag set, parses a list of words and hands back the values, the outcome and the words left over.
 * The two usage tests build a flag set themselves and parse nothing. Help and error outcomes are
 * compared with the same expected usage text, so a change to that text breaks several tests
 * together. Numbers and quoting are tested by direct calls, mostly from tables of input and
 * expected result.
 */
#include "internal/flags/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/updater/options.h"
#include "internal/flags/quote.h"
#include "tests/cmd/usage.h"

namespace updater::cmd {
namespace {

constexpr char kGateway[] = "https://gateway.example";

// Built apart from FlagSet::Usage, so comparing the two is a real check. The gateway is part of it
// because a non-zero default is printed with its flag.
const std::string kUsage = testing::Usage("prog", kGateway);

struct Parse {
  Options options;
  FlagSet::Parsed parsed;
  // Views own no text, so the argument strings must still exist when this is read; string literals
  // always do.
  std::vector<std::string_view> rest;
};

// Each call starts from new options and a new flag set, so no value leaks from one case to the
// next. Defining must come before parsing: it sets the defaults and makes the names known.
Parse ParseArgs(const std::vector<std::string_view>& args) {
  Parse run;
  FlagSet flags("prog");
  DefineFlags(flags, run.options, kGateway);
  run.parsed = flags.Parse(args);
  run.rest.assign(run.parsed.rest.begin(), run.parsed.rest.end());
  return run;
}

TEST(FlagSet, UsageListsFlagsByNameWithValueWordsAndNonZeroDefaults) {
  Options options;
  FlagSet flags("prog");
  DefineFlags(flags, options, kGateway);
  EXPECT_EQ(flags.Usage(), kUsage);
  // No Parse call has run here, so defining the flags is enough to put the defaults in place.
  EXPECT_EQ(options.action, "prepare");
  EXPECT_EQ(options.gateway, kGateway);
}

// The flags are defined as x, n, on but listed as n, on, x. Only x has its text on the same line,
// after a tab; the others continue on a new line, and a line break inside the text gets the same
// indent. A false default is left out, a true one is shown, and a string default is quoted with
// its inner quote escaped.
TEST(FlagSet, OneLetterFlagWithoutValueWordKeepsUsageOnItsLine) {
  bool x = false;
  std::string name;
  FlagSet flags("p");
  flags.Bool("x", &x, false, "ex");
  flags.String("n", &name, "a\"b", "two\nlines");
  flags.Bool("on", &x, true, "on");
  EXPECT_EQ(flags.Usage(),
            "Usage of p:\n"
            "  -n string\n    \ttwo\n    \tlines (default \"a\\\"b\")\n"
            "  -on\n    \ton (default true)\n"
            "  -x\tex\n");
}

// A flag that needs a value takes the next word even when it starts with a hyphen, so -5 and -x
// are values here. An equals sign inside a separate word does not split it. The number prefix
// picks the base: 0x10 gives 16 and 010 is octal, giving 8. The word "rest" ends the flags, so the
// -retry after it stays unset.
TEST(FlagSet, ValuesAreTakenAfterEqualsOrFromTheNextArgument) {
  const Parse run = ParseArgs({"--action=launch", "-parent", "-5", "-status", "-x", "--current=0x10", "-sequence",
                               "010", "-platform=", "-gateway", "a=b", "rest", "-retry"});
  ASSERT_EQ(run.parsed.outcome, FlagSet::Outcome::kParsed) << run.parsed.output;
  EXPECT_EQ(run.options.action, "launch");
  EXPECT_EQ(run.options.parent, -5);
  EXPECT_EQ(run.options.status, "-x");
  EXPECT_EQ(run.options.current, 16u);
  EXPECT_EQ(run.options.sequence, 8u);
  EXPECT_EQ(run.options.platform, "");
  EXPECT_EQ(run.options.gateway, "a=b");
  EXPECT_FALSE(run.options.retry);
  EXPECT_EQ(run.rest, (std::vector<std::string_view>{"rest", "-retry"}));
}

TEST(FlagSet, ParsingStopsAtANonFlagALoneHyphenOrAfterDoubleHyphen) {
  struct Case {
    std::vector<std::string_view> args;
    std::vector<std::string_view> rest;
  };
  // A lone hyphen stays in the rest, while the double hyphen that ends the flags is dropped; a
  // second one is then an ordinary word. A boolean flag never takes the next word, so "false"
  // after -retry ends the flags.
  const Case cases[] = {
      {{"launch", "-action", "launch"}, {"launch", "-action", "launch"}},
      {{"-", "-action", "launch"}, {"-", "-action", "launch"}},
      {{"--", "-action", "launch"}, {"-action", "launch"}},
      {{"-retry", "false", "-action", "launch"}, {"false", "-action", "launch"}},
      {{"-action", "x", "--", "--"}, {"--"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    const Parse run = ParseArgs(c.args);
    ASSERT_EQ(run.parsed.outcome, FlagSet::Outcome::kParsed) << run.parsed.output;
    EXPECT_EQ(run.rest, c.rest);
    // Shows that nothing after the stopping point was applied: the action is still its default, or
    // x where that was set first.
    EXPECT_NE(run.options.action, "launch");
  }
}

TEST(FlagSet, LastValueWinsAndBooleanTakesEveryAcceptedWord) {
  EXPECT_EQ(ParseArgs({"-action", "launch", "--action", "prepare"}).options.action, "prepare");
  for (const std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The first flag sets the opposite value, so the result can come only from the word under
    // test.
    const Parse run = ParseArgs({"-retry=0", "-retry=" + std::string(word)});
    ASSERT_EQ(run.parsed.outcome, FlagSet::Outcome::kParsed) << word;
    EXPECT_TRUE(run.options.retry) << word;
  }
  for (const std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    const Parse run = ParseArgs({"-retry", "--retry=" + std::string(word)});
    ASSERT_EQ(run.parsed.outcome, FlagSet::Outcome::kParsed) << word;
    EXPECT_FALSE(run.options.retry) << word;
  }
}

// Parsing ends at the help flag: the undefined flag after it raises no error, and a value attached
// to help is ignored.
TEST(FlagSet, HelpRequestsGiveOnlyTheUsage) {
  for (const std::string_view arg : {"-h", "--h", "-help", "--help", "-help=1", "-h=x"}) {
    const Parse run = ParseArgs({"-retry", arg, "-undefined"});
    EXPECT_EQ(run.parsed.outcome, FlagSet::Outcome::kHelp) << arg;
    EXPECT_EQ(run.parsed.output, kUsage) << arg;
  }
}

TEST(FlagSet, ErrorsGiveTheMessageLineThenTheUsage) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  // Names are case-sensitive, and known or undefined flags are reported with one hyphen even when
  // typed with two. A missing word and an empty one differ: -status at the end needs an argument,
  // while -sequence with "" has one that fails to parse. The range cases are one past the limit,
  // 2^64 for unsigned and 2^63 for signed. Booleans have their own wording.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--Action=launch"}, "flag provided but not defined: -Action"},
      {{"-help-me"}, "flag provided but not defined: -help-me"},
      {{"---action", "launch"}, "bad flag syntax: ---action"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-status"}, "flag needs an argument: -status"},
      {{"-action", "launch", "--parent"}, "flag needs an argument: -parent"},
      {{"-current", "-1"}, "invalid value \"-1\" for flag -current: parse error"},
      {{"-current=18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -current: value out of range"},
      {{"-parent=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -parent: value out of range"},
      {{"-sequence", "1__0"}, "invalid value \"1__0\" for flag -sequence: parse error"},
      {{"-sequence", ""}, "invalid value \"\" for flag -sequence: parse error"},
      {{"-sequence", "\t1\xff"}, "invalid value \"\\t1\\xff\" for flag -sequence: parse error"},
      {{"-retry="}, "invalid boolean value \"\" for -retry: parse error"},
      {{"-retry=yes"}, "invalid boolean value \"yes\" for -retry: parse error"},
      {{"--retry=tRUE"}, "invalid boolean value \"tRUE\" for -retry: parse error"},
  };
  for (const Case& c : cases) {
    const Parse run = ParseArgs(c.args);
    EXPECT_EQ(run.parsed.outcome, FlagSet::Outcome::kError) << c.message;
    EXPECT_EQ(run.parsed.output, c.message + "\n" + kUsage);
  }
}

TEST(ParseUnsigned, ReadsBasePrefixesAndUnderscoresBetweenDigits) {
  struct Case {
    std::string_view text;
    std::uint64_t value;
  };
  // An underscore may stand between digits or right after a prefix, and a bare leading 0 counts as
  // an octal prefix, so 0_7 is 7. In 0o_1_2 the digits 1 and 2 give 8 + 2 = 10. The three largest
  // inputs spell 2^64 - 1 in decimal, hex and octal.
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"010", 8},
      {"0x10", 16},
      {"0X1f", 31},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"0_7", 7},
      {"0b1_0", 2},
      {"00", 0},
      {"0o_1_2", 10},
      {"18446744073709551615", UINT64_MAX},
      {"0xFFFF_FFFF_FFFF_FFFF", UINT64_MAX},
      {"01777777777777777777777", UINT64_MAX},
  };
  for (const Case& c : cases) {
    const auto value = ParseUnsigned(c.text);
    // Must stop the test on failure, since reading the value of an empty result is undefined.
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(*value, c.value) << c.text;
  }
}

TEST(ParseUnsigned, RefusesMalformedAndOversizedNumbers) {
  struct Case {
    std::string_view text;
    ValueError error;
  };
  // Signs, spaces, fractions and exponents are refused, as are digits outside the base (08, 0b2),
  // a prefix with no digits, and an underscore that is leading, trailing or doubled. The three
  // range cases before the overflow note are exactly 2^64 in decimal, hex and octal.
  const Case cases[] = {
      {"", ValueError::kSyntax},
      {"-1", ValueError::kSyntax},
      {"+1", ValueError::kSyntax},
      {" 1", ValueError::kSyntax},
      {"1 ", ValueError::kSyntax},
      {"1a", ValueError::kSyntax},
      {"08", ValueError::kSyntax},
      {"0b2", ValueError::kSyntax},
      {"0x", ValueError::kSyntax},
      {"0b", ValueError::kSyntax},
      {"0xg", ValueError::kSyntax},
      {"_1", ValueError::kSyntax},
      {"1_", ValueError::kSyntax},
      {"1__0", ValueError::kSyntax},
      {"0x_", ValueError::kSyntax},
      {"0_", ValueError::kSyntax},
      {"0x1_", ValueError::kSyntax},
      {"1.0", ValueError::kSyntax},
      {"1e3", ValueError::kSyntax},
      {"\xd9\xa1", ValueError::kSyntax},
      {"18446744073709551616", ValueError::kRange},
      {"0x1_0000_0000_0000_0000", ValueError::kRange},
      {"02000000000000000000000", ValueError::kRange},
      // Overflow is noticed before a bad character or bad underscores later on.
      {"99999999999999999999x", ValueError::kRange},
      {"99999999999999999999_", ValueError::kRange},
  };
  for (const Case& c : cases) {
    const auto value = ParseUnsigned(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error(), c.error) << c.text;
  }
}

// One sign is allowed, before any base prefix, so -0x10 is -16. The limits are uneven: a magnitude
// of 2^63 fits only with a minus sign.
TEST(ParseSigned, TakesASignAndKeepsWithinSixtyFourBits) {
  EXPECT_EQ(ParseSigned("-5"), -5);
  EXPECT_EQ(ParseSigned("+5"), 5);
  EXPECT_EQ(ParseSigned("-0x10"), -16);
  EXPECT_EQ(ParseSigned("-0_10"), -8);
  EXPECT_EQ(ParseSigned("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseSigned("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseSigned("9223372036854775808"), std::unexpected(ValueError::kRange));
  EXPECT_EQ(ParseSigned("-9223372036854775809"), std::unexpected(ValueError::kRange));
  EXPECT_EQ(ParseSigned("-99999999999999999999"), std::unexpected(ValueError::kRange));
  for (const std::string_view bad : {"", "-", "+", "--5", "+-5", "-_1", "- 1"}) {
    EXPECT_EQ(ParseSigned(bad), std::unexpected(ValueError::kSyntax)) << bad;
  }
}

TEST(Quote, EscapesLikeTheFlagMessagesShowValues) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD is printable
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},                // zero-width space (format)
      {"\xe2\x80\xa8", R"("\u2028")"},                // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},                // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},                // private use
      {"\xcd\xb8", R"("\u0378")"},                    // unassigned
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},        // private use, plane 15
      {"\xe2\x82", R"("\xe2\x82")"},                  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong, three bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\xe2\x82x", R"("\xe2\x82x")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.text), c.quoted) << c.quoted;
}

// The ASCII space counts as printable, but the wider ideographic space does not. U+D7A4 comes
// right after the last Hangul syllable, so it tests the end of a range.
TEST(Quote, PrintableCodePointsFollowTheUnicodeCategories) {
  EXPECT_TRUE(IsPrintable(U' '));
  EXPECT_TRUE(IsPrintable(U'~'));
  EXPECT_FALSE(IsPrintable(U'\u3000'));  // ideographic space
  EXPECT_TRUE(IsPrintable(U'\u4e00'));   // CJK ideograph inside a range entry
  EXPECT_TRUE(IsPrintable(U'\uac00'));   // Hangul syllable
  EXPECT_TRUE(IsPrintable(U'\u0301'));   // combining mark
  EXPECT_FALSE(IsPrintable(U'\ud7a4'));  // unassigned after the Hangul syllables
  EXPECT_FALSE(IsPrintable(0x10FFFF));
  // One past the last Unicode code point; a character literal cannot express it, so a plain number
  // is passed.
  EXPECT_FALSE(IsPrintable(0x110000));
}

}  // namespace
}  // namespace updater::cmd
