// Decode and Encode of every record, and ParseKeys.
//
// The first byte picks the record and the direction:
// - read first: whatever Decode accepts, Encode writes in the written form
//   (valid UTF-8, no control bytes, no < > &), and that form decodes to the
//   same fields and encodes to the same bytes again;
// - write first: a record filled from the input encodes to JSON that decodes
//   to the same fields, texts with each invalid UTF-8 byte as U+FFFD.
// For the key set text, ParseKeys accepts exactly the documents that decode
// into a non-empty map of identifiers to base64 of 32 bytes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "internal/releases/decode.h"
#include "internal/releases/encode.h"
#include "internal/releases/envelope.h"
#include "internal/releases/keys.h"
#include "internal/releases/manifest.h"
#include "internal/store/records.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace updater::fuzz {
namespace {

using releases::Bytes;
using releases::TextMap;
using releases::internal::Bind;
using releases::internal::ConstFieldRef;
using releases::internal::FieldRef;

// What a text field holds after Encode and Decode: the text with invalid bytes replaced.
TextMap SanitizedMap(const TextMap& map) {
  TextMap out;
  for (const auto& [key, value] : map) out[Sanitized(key)] = Sanitized(value);  // later keys win, as in Decode
  return out;
}

std::string Sanitize(const std::string& text) { return Sanitized(text); }
template <typename T>
T Sanitize(const T& value) {
  return value;
}
TextMap Sanitize(const TextMap& map) { return SanitizedMap(map); }

// Whether `a` (sanitized when `sanitize`) and `b` hold the same value in every field.
template <typename T>
bool SameFields(const T& a, const T& b, bool sanitize) {
  const auto left = Bind<ConstFieldRef>(a);
  const auto right = Bind<ConstFieldRef>(b);
  for (std::size_t i = 0; i < left.size(); ++i) {
    const bool same = std::visit(
        [&](auto* l) {
          using V = std::remove_cv_t<std::remove_pointer_t<decltype(l)>>;
          const V& r = *std::get<const V*>(right[i].ref);
          return sanitize ? Sanitize(*l) == r : *l == r;
        },
        left[i].ref);
    if (!same) return false;
  }
  return true;
}

// Every text in a decoded record is valid UTF-8.
template <typename T>
bool TextIsValid(const T& value) {
  for (const auto& field : Bind<ConstFieldRef>(value)) {
    bool valid = true;
    if (auto* text = std::get_if<const std::string*>(&field.ref)) valid = IsValidUTF8(**text);
    if (auto* map = std::get_if<const TextMap*>(&field.ref)) {
      for (const auto& [key, item] : **map) valid = valid && IsValidUTF8(key) && IsValidUTF8(item);
    }
    if (!valid) return false;
  }
  return true;
}

// The written form: one compact object, valid UTF-8 without control bytes
// and with < > & escaped.
void CheckWrittenForm(std::string_view json) {
  FUZZ_CHECK(json.size() >= 2 && json.front() == '{' && json.back() == '}', json);
  FUZZ_CHECK(IsValidUTF8(json), json);
  for (const char c : json) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>' && c != '&', json);
  }
  FUZZ_CHECK(json.find("\xE2\x80\xA8") == json.npos && json.find("\xE2\x80\xA9") == json.npos, json);
}

template <typename T>
void ReadFirst(std::string_view data) {
  T value{};
  if (!releases::Decode(data, value)) return;
  FUZZ_CHECK(TextIsValid(value), data);
  const std::string written = releases::Encode(value);
  CheckWrittenForm(written);
  T again{};
  const Status reread = releases::Decode(written, again);
  FUZZ_CHECK(reread, written + " -> " + reread.error().message());
  FUZZ_CHECK(SameFields(value, again, false), written);
  FUZZ_CHECK(releases::Encode(again) == written, written);
}

template <typename T>
void WriteFirst(FuzzedDataProvider& input) {
  T value{};
  for (auto& field : Bind<FieldRef>(value)) {
    std::visit(
        [&](auto* member) {
          using V = std::remove_pointer_t<decltype(member)>;
          if constexpr (std::is_same_v<V, std::string>) {
            *member = input.ConsumeRandomLengthString(64);
          } else if constexpr (std::is_same_v<V, Bytes>) {
            member->data = input.ConsumeRandomLengthString(64);
          } else if constexpr (std::is_same_v<V, TextMap>) {
            const int entries = input.ConsumeIntegralInRange(0, 4);
            for (int i = 0; i < entries; ++i) {
              std::string key = input.ConsumeRandomLengthString(16);
              (*member)[key] = input.ConsumeRandomLengthString(32);
            }
          } else {
            *member = input.ConsumeIntegral<V>();
          }
        },
        field.ref);
  }
  const std::string written = releases::Encode(value);
  CheckWrittenForm(written);
  T read{};
  const Status decoded = releases::Decode(written, read);
  FUZZ_CHECK(decoded, written + " -> " + decoded.error().message());
  FUZZ_CHECK(SameFields(value, read, true), written);
}

// ParseKeys agrees with the rules applied to the decoded map.
void KeySet(std::string_view text) {
  const auto keys = releases::ParseKeys(text);
  TextMap map;
  const Status decoded = releases::Decode(text, map);
  if (!decoded) {
    FUZZ_CHECK(!keys && keys.error().message() == "invalid release public keys", text);
    return;
  }
  bool all_valid = true;
  for (const auto& [id, base64] : map) {
    const auto raw = DecodeBase64(base64);
    all_valid = all_valid && releases::IsIdentifier(id) && raw && raw->size() == 32;
  }
  if (!all_valid) {
    FUZZ_CHECK(!keys && keys.error().message() == "invalid release public key", text);
    return;
  }
  if (map.empty()) {
    FUZZ_CHECK(!keys && keys.error().message() == "at least one release key is required", text);
    return;
  }
  FUZZ_CHECK(keys, text);
  FUZZ_CHECK(keys->size() == map.size(), text);
  for (const auto& [id, base64] : map) {
    const auto found = keys->find(id);
    FUZZ_CHECK(found != keys->end(), id);
    FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(found->second.data()), 32) == *DecodeBase64(base64), id);
  }
}

// A record of each kind, plus one with a map so that maps go both ways too.
struct KeySetRecord {
  TextMap Keys{};
  std::string Note{};
  static constexpr auto Fields() {
    return std::to_array<releases::Field<KeySetRecord>>({{"keys", &KeySetRecord::Keys}, {"note", &KeySetRecord::Note}});
  }
};

template <typename T>
void Both(bool read_first, const std::uint8_t* data, std::size_t size) {
  if (read_first) {
    ReadFirst<T>(Text(data, size));
  } else {
    FuzzedDataProvider input(data, size);
    WriteFirst<T>(input);
  }
}

}  // namespace
}  // namespace updater::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace updater;
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  ++data, --size;
  const bool read_first = (selector & 1) == 0;
  switch ((selector >> 1) % 10) {
    case 0:
      fuzz::Both<record>(read_first, data, size);
      break;
    case 1:
      fuzz::Both<seenRecord>(read_first, data, size);
      break;
    case 2:
      fuzz::Both<Result>(read_first, data, size);
      break;
    case 3:
      fuzz::Both<Progress>(read_first, data, size);
      break;
    case 4:
      fuzz::Both<LaunchReceipt>(read_first, data, size);
      break;
    case 5:
      fuzz::Both<InitialReceipt>(read_first, data, size);
      break;
    case 6:
      fuzz::Both<releases::envelope>(read_first, data, size);
      break;
    case 7:
      fuzz::Both<releases::Manifest>(read_first, data, size);
      break;
    case 8:
      fuzz::Both<fuzz::KeySetRecord>(read_first, data, size);
      break;
    default:
      fuzz::KeySet(fuzz::Text(data, size));
      break;
  }
  return 0;
}
