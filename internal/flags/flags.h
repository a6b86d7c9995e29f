#ifndef UPDATER_INTERNAL_FLAGS_FLAGS_H_
#define UPDATER_INTERNAL_FLAGS_FLAGS_H_

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace updater {

// The command-line flag set. Callers of the updater know the conventions of
// Go's standard flag package (syntax, messages, usage layout) and read its
// texts byte for byte; no C++ library prints these exact texts, so the parser is ours.
class FlagSet {
 public:
  // `program` is the name shown in the first line of the usage text.
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defining a flag stores its default in `*target`; parsing overwrites it.
  // The targets must outlive the flag set.
  void String(std::string name, std::string* target, std::string default_value, std::string usage);
  void Uint64(std::string name, std::uint64_t* target, std::uint64_t default_value, std::string usage);
  void Int64(std::string name, std::int64_t* target, std::int64_t default_value, std::string usage);
  void Bool(std::string name, bool* target, bool default_value, std::string usage);

  enum class Outcome { kParsed, kHelp, kError };
  struct Parsed {
    Outcome outcome = Outcome::kParsed;
    // For kHelp the usage text; for kError the message line and the usage text.
    std::string output;
    // The arguments after the flags, which the program ignores.
    std::span<const std::string_view> rest;
  };

  // Parses `args` (the arguments without the program name). Stops at the
  // first argument that is not a flag, at a lone "-", or after "--"; a flag
  // given twice keeps its last value. "-h" and "-help" ask for help unless defined.
  Parsed Parse(std::span<const std::string_view> args);

  // "Usage of <program>:" and one entry per flag in order of name.
  std::string Usage() const;

 private:
  using Target = std::variant<std::string*, std::uint64_t*, std::int64_t*, bool*>;
  struct Flag {
    Target target;
    std::string default_text;  // the default as the usage text shows it
    std::string usage;
  };

  // Parses one argument and, for a value-taking flag without "=", the next.
  // Returns false when parsing has ended, with the error text if any.
  bool ParseOne(std::span<const std::string_view>& args, Parsed& parsed);
  Parsed Fail(std::string message) const;

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
};

// Why a value did not parse; the flag messages show "parse error" and
// "value out of range".
enum class ValueError { kSyntax, kRange };

// Numbers as flag values: decimal, "0x"/"0X" hexadecimal, "0o"/"0O" or a
// bare leading "0" octal, "0b"/"0B" binary, single underscores between
// digits or after the prefix. ParseSigned also takes a leading "+" or "-".
[[nodiscard]] std::expected<std::uint64_t, ValueError> ParseUnsigned(std::string_view text);
[[nodiscard]] std::expected<std::int64_t, ValueError> ParseSigned(std::string_view text);

// The accepted boolean words: 1 t T TRUE true True, 0 f F FALSE false False.
[[nodiscard]] std::expected<bool, ValueError> ParseBool(std::string_view text);

}  // namespace updater

#endif  // UPDATER_INTERNAL_FLAGS_FLAGS_H_
