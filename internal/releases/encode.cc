/*
 * Writes bound record fields as one compact JSON object, appending everything to a single string.
 * EncodeFields walks the fields in the order given, drops empty ones marked for omission and hands
 * the rest to AppendValue, which picks the written form by the field's type. Keys and text values
 * alike pass through AppendJSONString, so one set of escaping rules holds throughout.
 */
#include "internal/releases/encode.h"

#include <string>

#include "internal/base/utf8.h"
#include "internal/releases/encoding.h"

namespace updater::releases {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Empty means equal to the type's value-initialised form, so 0 and false count as empty too.
bool IsEmpty(const internal::ConstFieldRef& ref) {
  return std::visit(
      [](const auto* field) {
        using Value = std::remove_cvref_t<decltype(*field)>;
        return *field == Value{};
      },
      ref);
}

// The visitor has one overload for each field type; a type added to ConstFieldRef without one
// fails to compile.
void AppendValue(std::string& out, const internal::ConstFieldRef& ref) {
  struct {
    std::string& out;
    void operator()(const std::string* text) const { AppendJSONString(out, *text); }
    void operator()(const std::int64_t* number) const { out += std::to_string(*number); }
    void operator()(const std::uint64_t* number) const { out += std::to_string(*number); }
    void operator()(const bool* value) const { out += *value ? "true" : "false"; }
    void operator()(const Bytes* bytes) const {
      // An absent byte string has no base64 form.
      if (bytes->empty()) {
        out += "null";
        return;
      }
      out += '"';
      out += EncodeBase64(bytes->data);
      out += '"';
    }
    void operator()(const TextMap* map) const {
      // The decoder clears a map field on null, so an empty map survives the round trip.
      if (map->empty()) {
        out += "null";
        return;
      }
      // std::map orders its keys by bytes already.
      out += '{';
      bool first = true;
      for (const auto& [key, value] : *map) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, key);
        out += ':';
        AppendJSONString(out, value);
      }
      out += '}';
    }
  } visitor{out};
  std::visit(visitor, ref);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    // Plain printable ASCII, the common case, is copied whole.
    std::size_t plain = 0;
    while (plain < text.size()) {
      const auto c = static_cast<unsigned char>(text[plain]);
      // Bytes from 0x80 up stop the run because they must be decoded before they can be judged
      // valid.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
      ++plain;
    }
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    const Rune rune = DecodeRune(text);
    const std::string_view bytes = text.substr(0, rune.size);
    text.remove_prefix(rune.size);
    switch (rune.code) {
      case '"':
        out += "\\\"";
        // Goes on with the outer loop, past the general escapes below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case 0x2028:
        out += "\\u2028";
        continue;
      case 0x2029:
        out += "\\u2029";
        continue;
      default:
        break;
    }
    // Control characters must be escaped; < > & are, so that the text is
    // safe to embed in HTML.
    if (rune.code < 0x20 || rune.code == '<' || rune.code == '>' || rune.code == '&') {
      out += "\\u00";
      out += kHexDigits[rune.code >> 4];
      out += kHexDigits[rune.code & 0xF];
    } else if (!rune.valid) {
      out += "\\ufffd";
    } else {
      // Valid text outside ASCII keeps its own UTF-8 bytes.
      out += bytes;
    }
  }
  out += '"';
}

namespace internal {
std::string EncodeFields(std::span<const Bound<ConstFieldRef>> fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& field : fields) {
    // Skipping comes before the comma logic, so an omitted first field leaves no stray comma.
    if (field.omit == Omit::kWhenEmpty && IsEmpty(field.ref)) continue;
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, field.key);
    out += ':';
    AppendValue(out, field.ref);
  }
  out += '}';
  return out;
}
}  // namespace internal

}  // namespace updater::releases
