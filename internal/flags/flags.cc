/*
 * Parses command-line flags into variables owned by the caller. The registering methods write the
 * default into the target at once and keep its pointer in flags_; Parse then calls ParseOne until
 * a word is not a flag, or until help or an error ends the run. Values go through ParseUnsigned,
 * ParseSigned or ParseBool, and a value that fails to parse leaves its target as it was. Targets
 * must therefore outlive parsing, and flags stored before an error keep their new values.
 */
#include "internal/flags/flags.h"

#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <utility>

#include "internal/flags/quote.h"

namespace updater {
namespace {

constexpr char kParseError[] = "parse error";
constexpr char kRangeError[] = "value out of range";

const char* ErrorText(ValueError error) { return error == ValueError::kRange ? kRangeError : kParseError; }

// Sets the bit that separates lower from upper case. Other characters may change too, but only a
// letter can give a result from a to z, so comparing the result with letters is exact.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Whether the underscores in `text` (sign already removed) each sit between
// two digits, or between the base prefix and a digit.
bool UnderscoresOk(std::string_view text) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0' && (Lower(text[1]) == 'b' || Lower(text[1]) == 'o' || Lower(text[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1F" is accepted.
    saw = '0';
    hex = Lower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Rejects a leading underscore and a doubled one, as in "1__0".
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the end has no digit after it.
  return saw != '_';
}

// The overload follows the type of the flag. Usage compares this text with the zero value of the
// type to decide whether to show a default.
std::string DefaultText(const std::string& value) { return value; }
std::string DefaultText(std::uint64_t value) { return std::to_string(value); }
std::string DefaultText(std::int64_t value) { return std::to_string(value); }
std::string DefaultText(bool value) { return value ? "true" : "false"; }

// Stores a flag's value; nothing is stored when it does not parse.
std::optional<ValueError> Store(std::string* out, std::string_view text) {
  *out = std::string(text);
  return std::nullopt;
}
template <typename T, typename Parser>
std::optional<ValueError> StoreParsed(T* out, std::string_view text, Parser parse) {
  const auto parsed = parse(text);
  if (!parsed) return parsed.error();
  *out = *parsed;
  return std::nullopt;
}

std::optional<ValueError> Store(std::uint64_t* out, std::string_view text) {
  return StoreParsed(out, text, ParseUnsigned);
}
std::optional<ValueError> Store(std::int64_t* out, std::string_view text) {
  return StoreParsed(out, text, ParseSigned);
}
std::optional<ValueError> Store(bool* out, std::string_view text) { return StoreParsed(out, text, ParseBool); }

}  // namespace

// The prefix picks the base: "0x1F" is 31, "0b101" is 5, and a bare leading zero means octal, so
// "010" is 8 and "08" is a syntax error. Reading stops at the first fault, so a number that
// overflows before a bad character reports the range.
std::expected<std::uint64_t, ValueError> ParseUnsigned(std::string_view text) {
  if (text.empty()) return std::unexpected(ValueError::kSyntax);
  const std::string_view whole = text;
  unsigned base = 10;
  if (text[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone is thus read as octal, where x is
    // no digit, and fails.
    const char prefix = text.size() >= 3 ? Lower(text[1]) : '\0';
    if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
      base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : 16;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // For base 10 this is 1844674407370955162, and ten times that is just above the largest 64-bit
  // value.
  const std::uint64_t cutoff = kMax / base + 1;  // the first value whose product with base overflows
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : text) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      digit = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return std::unexpected(ValueError::kSyntax);
    }
    if (digit >= base) return std::unexpected(ValueError::kSyntax);
    if (n >= cutoff) return std::unexpected(ValueError::kRange);
    n *= base;
    // Compared before adding, because an unsigned sum would wrap round silently.
    if (n > kMax - digit) return std::unexpected(ValueError::kRange);
    n += digit;
  }
  // Checked on the whole text, since the prefix or leading zero already removed may stand before
  // an underscore, as in "0_7".
  if (underscores && !UnderscoresOk(whole)) return std::unexpected(ValueError::kSyntax);
  return n;
}

std::expected<std::int64_t, ValueError> ParseSigned(std::string_view text) {
  if (text.empty()) return std::unexpected(ValueError::kSyntax);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The sign comes before the prefix, so "-0x10" is -16. A second sign or a lone sign fails here
  // as a syntax error.
  const auto magnitude = ParseUnsigned(text);
  if (!magnitude) return std::unexpected(magnitude.error());
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // The negative side reaches one further: -9223372036854775808 fits, 9223372036854775808 does
  // not.
  if (negative ? *magnitude > kLimit : *magnitude >= kLimit) return std::unexpected(ValueError::kRange);
  // Negating in unsigned arithmetic also gives the most negative value.
  return negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
}

// Only these exact spellings count; "yes" or "tRUE" is a syntax error.
std::expected<bool, ValueError> ParseBool(std::string_view text) {
  for (const std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (const std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::unexpected(ValueError::kSyntax);
}

void FlagSet::String(std::string name, std::string* target, std::string default_value, std::string usage) {
  *target = std::move(default_value);
  // The text comes from the target because default_value has been moved from. Registering a name
  // again replaces its earlier entry.
  flags_[std::move(name)] = {target, DefaultText(*target), std::move(usage)};
}

void FlagSet::Uint64(std::string name, std::uint64_t* target, std::uint64_t default_value, std::string usage) {
  *target = default_value;
  flags_[std::move(name)] = {target, DefaultText(default_value), std::move(usage)};
}

void FlagSet::Int64(std::string name, std::int64_t* target, std::int64_t default_value, std::string usage) {
  *target = default_value;
  flags_[std::move(name)] = {target, DefaultText(default_value), std::move(usage)};
}

void FlagSet::Bool(std::string name, bool* target, bool default_value, std::string usage) {
  *target = default_value;
  flags_[std::move(name)] = {target, DefaultText(default_value), std::move(usage)};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    // The word shown after the name for the expected value; empty for a boolean, which needs none.
    const char* word = std::visit(
        [](auto* target) -> const char* {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::string>) return "string";
          if constexpr (std::is_same_v<T, std::uint64_t>) return "uint";
          if constexpr (std::is_same_v<T, std::int64_t>) return "int";
          return "";
        },
        flag.target);
    if (*word != '\0') entry += std::string(" ") + word;
    // A one-letter flag without a value word keeps its usage on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    // Further lines of a usage text are indented like the first.
    for (const char c : flag.usage) entry += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    const bool is_string = std::holds_alternative<std::string*>(flag.target);
    const bool is_bool = std::holds_alternative<bool*>(flag.target);
    const std::string zero = is_string ? "" : is_bool ? "false" : "0";
    // A default equal to the zero value is not shown: a number flag with default 5 ends in
    // "(default 5)", one with default 0 has no such note. Strings are quoted.
    if (flag.default_text != zero) {
      entry += " (default " + (is_string ? Quote(flag.default_text) : flag.default_text) + ")";
    }
    out += entry + "\n";
  }
  return out;
}

FlagSet::Parsed FlagSet::Fail(std::string message) const {
  return {Outcome::kError, std::move(message) + "\n" + Usage(), {}};
}

// Takes one flag, with its value, from the front of `args` and returns true if parsing should go
// on. False means either that the flags have ended, with `parsed` untouched, or that `parsed` now
// holds help or an error; Parse tells them apart by the outcome.
bool FlagSet::ParseOne(std::span<const std::string_view>& args, Parsed& parsed) {
  if (args.empty()) return false;
  const std::string_view arg = args[0];
  // A lone "-" and a word without a hyphen are not flags and stay in `args`.
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t hyphens = 1;
  if (arg[1] == '-') {
    hyphens = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      args = args.subspan(1);
      return false;
    }
  }
  std::string_view name = arg.substr(hyphens);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    parsed = Fail("bad flag syntax: " + std::string(arg));
    return false;
  }
  args = args.subspan(1);

  std::optional<std::string_view> value;
  // Split at the first "=": "-name=a=b" gives the value "a=b", and "-name=" gives an empty value,
  // which is not the same as none.
  if (const auto equals = name.find('='); equals != std::string_view::npos) {
    value = name.substr(equals + 1);
    name = name.substr(0, equals);
  }

  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Looked at only after the lookup fails, so a program can define its own "h" or "help".
    if (name == "help" || name == "h") {
      parsed = {Outcome::kHelp, Usage(), {}};
    } else {
      parsed = Fail("flag provided but not defined: -" + std::string(name));
    }
    return false;
  }
  const Target& target = it->second.target;

  if (bool* const* flag = std::get_if<bool*>(&target)) {
    // A boolean takes a value only after "="; a separate word is not its value.
    if (!value) {
      **flag = true;
      return true;
    }
    const auto parsed_bool = ParseBool(*value);
    if (!parsed_bool) {
      parsed = Fail("invalid boolean value " + Quote(*value) + " for -" + std::string(name) + ": " +
                    ErrorText(parsed_bool.error()));
      return false;
    }
    **flag = *parsed_bool;
    return true;
  }

  if (!value) {
    if (args.empty()) {
      parsed = Fail("flag needs an argument: -" + std::string(name));
      return false;
    }
    value = args[0];  // taken even when it begins with "-"
    args = args.subspan(1);
  }
  // The pointer type in the variant selects the Store overload. Booleans have returned above, but
  // the visitor must still compile for them.
  const std::optional<ValueError> error = std::visit([&](auto* out) { return Store(out, *value); }, target);
  if (error) {
    parsed = Fail("invalid value " + Quote(*value) + " for flag -" + std::string(name) + ": " + ErrorText(*error));
    return false;
  }
  return true;
}

FlagSet::Parsed FlagSet::Parse(std::span<const std::string_view> args) {
  Parsed parsed;
  while (ParseOne(args, parsed)) {
  }
  // What ParseOne left: the first word that is not a flag and all after it. In "-n 1 file -v" with
  // a number flag n, "-v" stays in the rest unparsed.
  if (parsed.outcome == Outcome::kParsed) parsed.rest = args;
  return parsed;
}

}  // namespace updater
