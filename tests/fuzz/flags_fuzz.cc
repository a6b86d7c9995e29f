// The command-line flag parser with the program's eight flags.
//
// The input is split at zero bytes into arguments (no argument of a real
// command line holds one). Whatever they are, Parse ends in one of its three
// outcomes: parsed (no output, the ignored arguments a tail of the input),
// help (the usage text alone) or error (one message line of a known form,
// then the usage text). A quoted value in a message reads back as the value
// and holds no control byte. Numbers that parse have the value an
// independent reading of their digits gives, and such readings parse.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/updater/options.h"
#include "internal/base/utf8.h"
#include "internal/flags/flags.h"
#include "internal/flags/quote.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace updater::fuzz {
namespace {

// Reads back a text written by Quote: "..." with \a \b \f \n \r \t \v \\ \"
// \xHH \uHHHH \UHHHHHHHH escapes; nothing when it is not in that form.
std::optional<std::string> Unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  const auto hex = [&](std::size_t at, std::size_t digits) -> std::optional<std::uint32_t> {
    if (at + digits > quoted.size()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(quoted.data() + at, quoted.data() + at + digits, value, 16);
    if (error != std::errc() || end != quoted.data() + at + digits) return std::nullopt;
    return value;
  };
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == quoted.size()) return std::nullopt;
    const char e = quoted[i];
    const std::string_view named = "abfnrtv";
    const std::string_view meant = "\a\b\f\n\r\t\v";
    if (const std::size_t k = named.find(e); k != named.npos) {
      out += meant[k];
    } else if (e == '\\' || e == '"') {
      out += e;
    } else if (e == 'x' || e == 'u' || e == 'U') {
      const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      const auto value = hex(i + 1, digits);
      if (!value) return std::nullopt;
      i += digits;
      if (e == 'x') {
        out += static_cast<char>(*value);
      } else {
        if (*value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return std::nullopt;
        AppendRune(out, *value);
      }
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void CheckQuote(std::string_view text) {
  const std::string quoted = Quote(text);
  FUZZ_CHECK(IsValidUTF8(quoted), quoted);
  const auto back = Unquote(quoted);
  FUZZ_CHECK(back && *back == text, quoted);
}

// The value of a number flag read without the parser: base prefix, then the
// digits with underscores removed, through std::from_chars. Nothing when the
// text is not a plain number in that reading.
std::optional<std::uint64_t> ReadDigits(std::string_view text) {
  int base = 10;
  if (text.size() >= 3 && text[0] == '0' && (text[1] | 0x20) == 'x') {
    base = 16, text.remove_prefix(2);
  } else if (text.size() >= 3 && text[0] == '0' && (text[1] | 0x20) == 'b') {
    base = 2, text.remove_prefix(2);
  } else if (text.size() >= 3 && text[0] == '0' && (text[1] | 0x20) == 'o') {
    base = 8, text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    base = 8, text.remove_prefix(1);
  } else if (text == "0") {
    return 0;
  }
  std::string digits;
  for (const char c : text) {
    if (c != '_') digits += c;
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Underscores only singly between digits, or between the prefix and a digit.
bool UnderscoresPlaced(std::string_view text) {
  std::size_t start = 0;
  if (text.size() >= 3 && text[0] == '0' && std::string_view("xXbBoO").find(text[1]) != std::string_view::npos) {
    start = 2;
  }
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] != '_') continue;
    const bool before = i == start ? start == 2 : text[i - 1] != '_';
    const bool after = i + 1 < text.size() && text[i + 1] != '_';
    if (!before || !after) return false;
  }
  return true;
}

void CheckNumber(std::string_view text) {
  const auto parsed = ParseUnsigned(text);
  const auto read = ReadDigits(text);
  const bool plain = read && UnderscoresPlaced(text) && !text.starts_with('_');
  if (parsed) FUZZ_CHECK(read && *read == *parsed, std::string(text));
  if (plain) FUZZ_CHECK(parsed && *parsed == *read, std::string(text));

  const auto signed_value = ParseSigned(text);
  if (signed_value) {
    const bool negative = text.starts_with('-');
    const std::string_view magnitude = text.substr(text.starts_with('-') || text.starts_with('+') ? 1 : 0);
    const auto unsigned_value = ParseUnsigned(magnitude);
    FUZZ_CHECK(unsigned_value, std::string(text));
    FUZZ_CHECK(negative ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(*signed_value) == *unsigned_value
                        : static_cast<std::uint64_t>(*signed_value) == *unsigned_value,
               std::string(text));
  }
}

void CheckParse(std::span<const std::string_view> args) {
  cmd::Options options;
  FlagSet flags("updater");
  cmd::DefineFlags(flags, options, "https://gateway.example");
  const std::string usage = flags.Usage();
  const FlagSet::Parsed parsed = flags.Parse(args);
  std::string joined;
  for (const auto arg : args) joined += std::string(arg) + " | ";

  switch (parsed.outcome) {
    case FlagSet::Outcome::kParsed: {
      FUZZ_CHECK(parsed.output.empty(), joined);
      FUZZ_CHECK(parsed.rest.size() <= args.size(), joined);
      const auto tail = args.subspan(args.size() - parsed.rest.size());
      FUZZ_CHECK(parsed.rest.data() == tail.data(), joined);
      // What stopped the parsing: the end, a word that is no flag, or a lone "-".
      if (!parsed.rest.empty()) {
        const std::string_view first = parsed.rest.front();
        const bool after_double_hyphen = parsed.rest.size() < args.size() && *(parsed.rest.data() - 1) == "--";
        FUZZ_CHECK(after_double_hyphen || first.size() < 2 || first[0] != '-', joined);
      }
      break;
    }
    case FlagSet::Outcome::kHelp:
      FUZZ_CHECK(parsed.output == usage, joined);
      break;
    case FlagSet::Outcome::kError: {
      FUZZ_CHECK(parsed.output.size() > usage.size() && parsed.output.ends_with(usage), joined);
      const std::string_view line = std::string_view(parsed.output).substr(0, parsed.output.size() - usage.size());
      FUZZ_CHECK(line.ends_with('\n'), joined);
      // Names and whole arguments stand in the message unchanged, line breaks included.
      const std::string_view message = line.substr(0, line.size() - 1);
      const auto is_argument = [&](std::string_view text) {
        for (const auto arg : args) {
          if (arg == text) return true;
        }
        return false;
      };
      const auto names_argument = [&](std::string_view name) {
        for (const auto arg : args) {
          for (const std::string_view hyphens : {"-", "--"}) {
            const std::string flag = std::string(hyphens) + std::string(name);
            if (arg == flag || arg.starts_with(flag + "=")) return true;
          }
        }
        return false;
      };
      bool known = false;
      if (message.starts_with("bad flag syntax: ")) {
        FUZZ_CHECK(is_argument(message.substr(17)), joined);
        known = true;
      }
      for (const std::string_view prefix : {"flag provided but not defined: -", "flag needs an argument: -"}) {
        if (!message.starts_with(prefix)) continue;
        FUZZ_CHECK(names_argument(message.substr(prefix.size())), joined);
        known = true;
      }
      for (const std::string_view prefix : {"invalid value ", "invalid boolean value "}) {
        if (!message.starts_with(prefix)) continue;
        // The quoted value ends at the last quote before " for ".
        const std::size_t for_at = message.rfind("\" for ");
        FUZZ_CHECK(for_at != message.npos && for_at >= prefix.size(), joined);
        const auto value = Unquote(message.substr(prefix.size(), for_at + 1 - prefix.size()));
        FUZZ_CHECK(value, joined);
        const std::string_view reason = message.substr(message.rfind(": ") + 2);
        FUZZ_CHECK(reason == "parse error" || reason == "value out of range", joined);
        known = true;
      }
      FUZZ_CHECK(known, joined);
      break;
    }
    default:
      FUZZ_CHECK(false, joined);
  }
}

}  // namespace
}  // namespace updater::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace updater::fuzz;
  const std::string_view text = Text(data, size);
  std::vector<std::string_view> args;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\0', start);
    args.push_back(text.substr(start, end == text.npos ? text.npos : end - start));
    if (end == text.npos) break;
    start = end + 1;
  }
  if (size == 0) args.clear();
  CheckParse(args);
  for (const std::string_view arg : args) {
    CheckQuote(arg);
    CheckNumber(arg);
    // The value part of "-name=value" too, where the numbers usually are.
    if (const std::size_t equals = arg.find('='); equals != arg.npos) CheckNumber(arg.substr(equals + 1));
  }
  return 0;
}
