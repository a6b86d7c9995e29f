/*
 * Decodes the text of a status file into a ProgressRecord or a ResultRecord. DecodeStatus runs a
 * Reader over the text to get a flat list of names and values, picks the record shape from the
 * names, and lets Fill assign each value through that shape's field table. Reader keeps one
 * position in the text, which its parsing methods share. An error at any stage comes back as
 * UPDATER_GAME_ERROR_STATUS, and no partly filled record is returned.
 */
#include "game/status.h"

#include <charconv>
#include <optional>

#include "internal/base/utf8.h"

namespace updater_game {
namespace {

Error Malformed(std::string_view why) {
  return {UPDATER_GAME_ERROR_STATUS, "status file does not decode: " + std::string(why)};
}

// A JSON member value of the two record shapes: text, integer or null.
struct Value {
  enum class Kind { kNull, kText, kInteger } kind = Kind::kNull;
  std::string text;  // kText, or the digits of kInteger with their sign
};

// position_ stays between 0 and the size of text_, which the substr in TakeWord and the
// subtraction in Hex4 rely on. The text is only viewed, so it must outlive the Reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The members of one flat object, in file order, names folded to lower case.
  Expected<std::vector<std::pair<std::string, Value>>> Object() {
    // A list and not a map: repeated names are kept, and the later one wins when Fill assigns them
    // in order.
    std::vector<std::pair<std::string, Value>> members;
    SkipSpace();
    if (!Take('{')) return std::unexpected(Malformed("no object"));
    SkipSpace();
    if (!Take('}')) {
      while (true) {
        SkipSpace();
        auto name = String();
        if (!name) return std::unexpected(name.error());
        // Only A to Z are folded, and the names in the field tables have to be lower case to
        // match.
        for (char& c : *name) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        SkipSpace();
        if (!Take(':')) return std::unexpected(Malformed("expected ':'"));
        SkipSpace();
        auto value = Member();
        if (!value) return std::unexpected(value.error());
        members.emplace_back(std::move(*name), std::move(*value));
        SkipSpace();
        if (Take('}')) break;
        // After a comma the loop demands another name, so {"a":1,} fails.
        if (!Take(',')) return std::unexpected(Malformed("expected ',' or '}'"));
      }
    }
    SkipSpace();
    if (position_ != text_.size()) return std::unexpected(Malformed("trailing data"));
    return members;
  }

 private:
  void SkipSpace() {
    while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\t' ||
                                        text_[position_] == '\n' || text_[position_] == '\r')) {
      ++position_;
    }
  }

  bool Take(char c) {
    if (position_ < text_.size() && text_[position_] == c) {
      ++position_;
      return true;
    }
    return false;
  }

  bool TakeWord(std::string_view word) {
    if (text_.substr(position_).starts_with(word)) {
      position_ += word.size();
      return true;
    }
    return false;
  }

  Expected<Value> Member() {
    if (position_ < text_.size() && text_[position_] == '"') {
      auto text = String();
      if (!text) return std::unexpected(text.error());
      return Value{Value::Kind::kText, std::move(*text)};
    }
    if (TakeWord("null")) return Value{};
    // An integer: an optional minus, then 0 or digits not starting with 0.
    const std::size_t start = position_;
    // The minus is optional, so the result of Take is ignored; digits then marks where the number
    // proper starts. With -05 the digit count is 2 and the first is 0, which is refused, while -0
    // passes.
    Take('-');
    const std::size_t digits = position_;
    while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') ++position_;
    if (position_ == digits || (text_[digits] == '0' && position_ - digits > 1)) {
      return std::unexpected(Malformed("expected a text or an integer"));
    }
    // Without this check 1.5 would be read as 1 and then fail in Object with a less fitting
    // message.
    if (position_ < text_.size() && (text_[position_] == '.' || text_[position_] == 'e' || text_[position_] == 'E')) {
      return std::unexpected(Malformed("expected an integer"));
    }
    return Value{Value::Kind::kInteger, std::string(text_.substr(start, position_ - start))};
  }

  std::optional<unsigned> Hex4() {
    if (text_.size() - position_ < 4) return std::nullopt;
    unsigned value = 0;
    const auto [end, failed] = std::from_chars(text_.data() + position_, text_.data() + position_ + 4, value, 16);
    // from_chars stops at the first character that is no hex digit: for 12G4 it ends after two,
    // and the end check refuses it.
    if (failed != std::errc() || end != text_.data() + position_ + 4) return std::nullopt;
    position_ += 4;
    return value;
  }

  Expected<std::string> String() {
    if (!Take('"')) return std::unexpected(Malformed("expected a text"));
    std::string out;
    while (true) {
      if (position_ >= text_.size()) return std::unexpected(Malformed("unterminated text"));
      const char c = text_[position_++];
      // As the updater's decoder does: each byte that is not UTF-8 becomes U+FFFD.
      if (c == '"') return updater::ToValidUTF8(out);
      // Where char is signed, bytes from 0x80 up are negative; without the cast they would count
      // as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return std::unexpected(Malformed("control character in text"));
      if (c != '\\') {
        out += c;
        continue;
      }
      if (position_ >= text_.size()) return std::unexpected(Malformed("unterminated text"));
      const char escaped = text_[position_++];
      switch (escaped) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto code = Hex4();
          if (!code) return std::unexpected(Malformed("bad \\u escape"));
          // A surrogate pair makes one character; a lone half becomes U+FFFD.
          if (*code >= 0xD800 && *code < 0xDC00 && TakeWord("\\u")) {
            const std::size_t low_start = position_;
            auto low = Hex4();
            if (!low) return std::unexpected(Malformed("bad \\u escape"));
            if (*low >= 0xDC00 && *low < 0xE000) {
              *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              updater::AppendRune(out, updater::kReplacementChar);
              position_ = low_start - 2;  // read the second escape on its own
              break;
            }
          } else if (*code >= 0xD800 && *code < 0xE000) {
            *code = 0xFFFD;
          }
          updater::AppendRune(out, *code);
          break;
        }
        default:
          return std::unexpected(Malformed("bad escape"));
      }
    }
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

template <typename Integer>
Status Assign(const Value& value, Integer& field, std::string_view name) {
  // A null resets the number to 0, also when an earlier member of the same name had set it.
  if (value.kind == Value::Kind::kNull) {
    field = 0;
    return {};
  }
  if (value.kind != Value::Kind::kInteger) return std::unexpected(Malformed(std::string(name) + " is not an integer"));
  const auto [end, failed] = std::from_chars(value.text.data(), value.text.data() + value.text.size(), field);
  // from_chars takes no minus for an unsigned field, so a sequence of -1 fails here, as does a
  // total of 9223372036854775808, one above the int64_t maximum.
  if (failed != std::errc() || end != value.text.data() + value.text.size()) {
    return std::unexpected(Malformed(std::string(name) + " out of range"));
  }
  return {};
}

Status Assign(const Value& value, std::string& field, std::string_view name) {
  if (value.kind == Value::Kind::kInteger) return std::unexpected(Malformed(std::string(name) + " is not a text"));
  // A null value has empty text, so it empties the field.
  field = value.text;
  return {};
}

template <typename Record>
struct Field {
  std::string_view name;
  // The pointer type held here decides which Assign overload std::visit calls in Fill.
  std::variant<std::string Record::*, std::int64_t Record::*, std::uint64_t Record::*> member;
};

template <typename Record, std::size_t N>
Expected<StatusRecord> Fill(const std::vector<std::pair<std::string, Value>>& members,
                            const Field<Record> (&fields)[N]) {
  Record record;
  for (const auto& [name, value] : members) {
    const Field<Record>* match = nullptr;
    for (const auto& field : fields) {
      if (field.name == name) match = &field;
    }
    if (match == nullptr) return std::unexpected(Malformed("unknown member " + name));
    auto assigned = std::visit([&](auto member) { return Assign(value, record.*member, name); }, match->member);
    if (!assigned) return std::unexpected(assigned.error());
  }
  return record;
}

const Field<ProgressRecord> kProgressFields[] = {
    {"state", &ProgressRecord::state},
    {"downloaded", &ProgressRecord::downloaded},
    {"total", &ProgressRecord::total},
};

const Field<ResultRecord> kResultFields[] = {
    {"state", &ResultRecord::state}, {"directory", &ResultRecord::directory},   {"sequence", &ResultRecord::sequence},
    {"build", &ResultRecord::build}, {"entrypoint", &ResultRecord::entrypoint}, {"message", &ResultRecord::message},
};

}  // namespace

Expected<StatusRecord> DecodeStatus(std::string_view text) {
  auto members = Reader(text).Object();
  if (!members) return std::unexpected(members.error());
  bool result = false;
  // The name alone decides: a sequence of null also makes a Result. A record without it that
  // carries, say, directory then fails in Fill as an unknown member.
  for (const auto& [name, value] : *members) result = result || name == "sequence";
  auto record = result ? Fill(*members, kResultFields) : Fill(*members, kProgressFields);
  // A state that is absent, null or an empty text looks the same here, and all three are refused.
  if (record && std::visit([](const auto& r) { return r.state.empty(); }, *record)) {
    return std::unexpected(Malformed("no state"));
  }
  return record;
}

}  // namespace updater_game
