#include "internal/releases/decode.h"

#include <charconv>
#include <optional>
#include <string>
#include <system_error>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "internal/base/utf8.h"
#include "internal/releases/encode.h"
#include "internal/releases/encoding.h"

namespace updater::releases {
namespace {

// Numbers arrive as their text so that fractions, exponents and ranges are
// judged here, not rounded through a double. The reader recurses only as
// deep as the handler lets it: nested values are refused at their start.
constexpr unsigned kParseFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a member name equals an ASCII key under Unicode simple case
// folding. Besides ASCII letters, only U+212A KELVIN SIGN (k) and U+017F
// LATIN SMALL LETTER LONG S (s) fold onto ASCII letters.
bool MatchesKey(std::string_view name, std::string_view key) {
  std::size_t i = 0;
  while (!name.empty()) {
    const Rune rune = DecodeRune(name);
    name.remove_prefix(rune.size);
    if (i == key.size()) return false;
    const char k = AsciiLower(key[i++]);
    if (rune.code < 0x80) {
      if (AsciiLower(static_cast<char>(rune.code)) != k) return false;
    } else if (!(rune.code == 0x212A && k == 'k') && !(rune.code == 0x017F && k == 's')) {
      return false;
    }
  }
  return i == key.size();
}

// A member name as it appears in an error: quoted and escaped, so a hostile
// name cannot break the one-line form of the message.
std::string Quote(std::string_view text) {
  std::string out;
  AppendJSONString(out, text);
  return out;
}

// Receives the reader's events for one value and stores it into the bound
// fields (or the map), refusing anything the rules do not allow. Returning
// false stops the reader; error_ then says why.
class Handler {
 public:
  using Ch = char;
  using Size = rapidjson::SizeType;

  // A record: a JSON object (or null) whose members are the fields.
  explicit Handler(std::span<const internal::Bound<internal::FieldRef>> fields) : fields_(fields) {}
  // A map: a JSON object (or null) of text values.
  explicit Handler(TextMap& map) : top_map_(&map) {}

  const std::optional<Error>& error() const { return error_; }

  bool Null() {
    switch (state_) {
      // null leaves text, numbers and booleans as they are (the caller's
      // zero value, or an earlier member of the same name) and empties byte
      // strings and maps, the way the records were always read.
      case State::kTop:
        if (top_map_ != nullptr) top_map_->clear();
        state_ = State::kDone;
        return true;
      case State::kValue:
        if (auto* bytes = std::get_if<Bytes*>(&current_->ref)) (*bytes)->data.clear();
        if (auto* map = std::get_if<TextMap*>(&current_->ref)) (*map)->clear();
        state_ = State::kMembers;
        return true;
      case State::kMapValue:
        (*map_)[map_key_].clear();
        state_ = State::kMapMembers;
        return true;
      default:
        return Unexpected("null");
    }
  }

  bool Bool(bool value) {
    if (state_ == State::kValue) {
      if (auto* field = std::get_if<bool*>(&current_->ref)) {
        **field = value;
        state_ = State::kMembers;
        return true;
      }
    }
    return Unexpected("boolean");
  }

  bool RawNumber(const Ch* text, Size length, bool) {
    if (state_ != State::kValue) return Unexpected("number");
    const std::string_view number(text, length);
    bool stored = false;
    if (auto* field = std::get_if<std::int64_t*>(&current_->ref)) {
      stored = ParseInteger(number, **field);
    } else if (auto* field = std::get_if<std::uint64_t*>(&current_->ref)) {
      stored = ParseInteger(number, **field);
    } else {
      return Unexpected("number");
    }
    if (!stored) return false;
    state_ = State::kMembers;
    return true;
  }

  bool String(const Ch* data, Size length, bool) {
    const std::string_view text(data, length);
    if (state_ == State::kMapValue) {
      (*map_)[map_key_] = ToValidUTF8(text);
      state_ = State::kMapMembers;
      return true;
    }
    if (state_ != State::kValue) return Unexpected("string");
    if (auto* field = std::get_if<std::string*>(&current_->ref)) {
      **field = ToValidUTF8(text);
    } else if (auto* field = std::get_if<Bytes*>(&current_->ref)) {
      auto bytes = DecodeBase64(text);
      if (!bytes)
        return Refuse("invalid base64 for JSON member \"" + std::string(current_->key) +
                      "\": " + bytes.error().message());
      (*field)->data = std::move(*bytes);
    } else {
      return Unexpected("string");
    }
    state_ = State::kMembers;
    return true;
  }

  bool StartObject() {
    if (state_ == State::kTop) {
      if (top_map_ != nullptr) {
        map_ = top_map_;
        state_ = State::kMapMembers;
      } else {
        state_ = State::kMembers;
      }
      return true;
    }
    if (state_ == State::kValue) {
      if (auto* field = std::get_if<TextMap*>(&current_->ref)) {
        map_ = *field;
        map_->clear();  // a repeated member replaces the earlier map whole
        state_ = State::kMapMembers;
        return true;
      }
    }
    return Unexpected("object");
  }

  bool Key(const Ch* data, Size length, bool) {
    const std::string_view name(data, length);
    if (state_ == State::kMapMembers) {
      map_key_ = ToValidUTF8(name);
      state_ = State::kMapValue;
      return true;
    }
    // kMembers: the reader only reports names inside objects.
    for (const auto& field : fields_) {
      if (MatchesKey(name, field.key)) {
        current_ = &field;
        state_ = State::kValue;
        return true;
      }
    }
    return Refuse("unknown JSON member " + Quote(name));
  }

  bool EndObject(Size) {
    if (state_ == State::kMapMembers && map_ != top_map_) {
      state_ = State::kMembers;
    } else {
      state_ = State::kDone;
    }
    return true;
  }

  bool StartArray() { return Unexpected("array"); }

  // Never called: numbers come as text (RawNumber), arrays are refused at their start.
  bool Int(int) { return Unexpected("number"); }
  bool Uint(unsigned) { return Unexpected("number"); }
  bool Int64(std::int64_t) { return Unexpected("number"); }
  bool Uint64(std::uint64_t) { return Unexpected("number"); }
  bool Double(double) { return Unexpected("number"); }
  bool EndArray(Size) { return Unexpected("array"); }

 private:
  enum class State { kTop, kMembers, kValue, kMapMembers, kMapValue, kDone };

  template <typename Int>
  bool ParseInteger(std::string_view number, Int& out) {
    if (number.find_first_of(".eE") != std::string_view::npos) {
      return Refuse("JSON number " + std::string(number) + " for member \"" + std::string(current_->key) +
                    "\" is not an integer");
    }
    // from_chars takes no leading "+", and JSON has none; "-0" is not an
    // unsigned number.
    Int value{};
    const auto [end, status] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (status != std::errc() || end != number.data() + number.size()) {
      return Refuse("JSON number " + std::string(number) + " out of range for member \"" + std::string(current_->key) +
                    "\"");
    }
    out = value;
    return true;
  }

  bool Unexpected(std::string_view kind) {
    if (state_ == State::kValue) {
      return Refuse("JSON " + std::string(kind) + " is the wrong type for member \"" + std::string(current_->key) +
                    "\"");
    }
    if (state_ == State::kMapValue) {
      return Refuse("JSON " + std::string(kind) + " is the wrong type for member " + Quote(map_key_) +
                    ": want a string");
    }
    return Refuse("cannot decode a JSON " + std::string(kind) + " here: want an object");
  }

  bool Refuse(std::string message) {
    error_ = Error(std::move(message));
    return false;
  }

  std::span<const internal::Bound<internal::FieldRef>> fields_;
  TextMap* top_map_ = nullptr;
  TextMap* map_ = nullptr;
  const internal::Bound<internal::FieldRef>* current_ = nullptr;
  std::string map_key_;
  State state_ = State::kTop;
  std::optional<Error> error_;
};

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of the four hex digits of a \u escape at `at`, if they are there.
std::optional<unsigned> EscapedUnit(std::string_view data, std::size_t at) {
  if (at + 6 > data.size() || data[at] != '\\' || data[at + 1] != 'u') return std::nullopt;
  unsigned value = 0;
  const auto [end, status] = std::from_chars(data.data() + at + 2, data.data() + at + 6, value, 16);
  if (status != std::errc() || end != data.data() + at + 6) return std::nullopt;
  return value;
}

// The reader refuses an escaped UTF-16 surrogate without its partner; the
// rules make it U+FFFD like any other invalid text. The escape of U+FFFD has
// the same length, so offsets in errors stay true. A copy is made only when needed.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view data) {
  std::optional<std::string> copy;
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    if (data[i] != '\\') continue;
    const std::optional<unsigned> unit = EscapedUnit(data, i);
    if (!unit) {
      ++i;  // skip the escaped character, which may be a backslash
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const std::optional<unsigned> low = EscapedUnit(data, i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        i += 11;  // a proper pair
        continue;
      }
    } else if (*unit < 0xDC00 || *unit > 0xDFFF) {
      i += 5;
      continue;
    }
    if (!copy) copy.emplace(data);
    copy->replace(i, 6, "\\ufffd");
    i += 5;
  }
  return copy;
}

Status Read(std::string_view original, Handler& handler) {
  const std::optional<std::string> replaced = ReplaceLoneSurrogates(original);
  const std::string_view data = replaced ? std::string_view(*replaced) : original;
  // MemoryStream reports a NUL byte like the end of the data; a value cut
  // short by one fails here, and one after the value counts as trailing data.
  rapidjson::MemoryStream stream(data.data(), data.size());
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, handler);
  if (result.IsError()) {
    if (handler.error()) return Fail(*handler.error());
    const std::size_t offset = result.Offset();
    if (offset >= data.size()) return Fail("unexpected end of JSON input");
    if (data[offset] == '\0') return Fail("invalid character NUL at offset " + std::to_string(offset));
    return Fail("invalid JSON at offset " + std::to_string(offset) + ": " + rapidjson::GetParseError_En(result.Code()));
  }
  // The first value ended at stream.Tell(); the second read finds a clean
  // end only if nothing but white space is left, and anything else (a
  // value, part of one, a stray byte) is trailing data.
  for (std::size_t i = stream.Tell(); i < data.size(); ++i) {
    if (!IsJSONSpace(data[i])) return Fail("trailing JSON data");
  }
  return {};
}

}  // namespace

namespace internal {
Status DecodeFields(std::string_view data, std::span<const Bound<FieldRef>> fields) {
  Handler handler(fields);
  return Read(data, handler);
}
}  // namespace internal

Status Decode(std::string_view data, TextMap& target) {
  Handler handler(target);
  return Read(data, handler);
}

}  // namespace updater::releases
