#ifndef UPDATER_INTERNAL_RELEASES_ENCODE_H_
#define UPDATER_INTERNAL_RELEASES_ENCODE_H_

#include <span>
#include <string>
#include <string_view>

#include "internal/releases/fields.h"

namespace updater::releases {

namespace internal {
std::string EncodeFields(std::span<const Bound<ConstFieldRef>> fields);
}  // namespace internal

// The one written form of every JSON file the system keeps: one compact
// object (no white space, no final line feed), fields in table order, fields
// marked Omit::kWhenEmpty left out when zero, map keys in byte order, byte
// strings as padded standard base64 (empty ones as null), integers in
// decimal. In strings, besides what JSON needs, < > & and U+2028 U+2029 are
// escaped as \u sequences and each invalid UTF-8 byte becomes \ufffd.
// Hand-written: no JSON library produces exactly this form. Cannot fail.
template <Record T>
std::string Encode(const T& value) {
  const auto fields = internal::Bind<internal::ConstFieldRef>(value);
  return internal::EncodeFields(fields);
}

// Appends `text` as a JSON string in the form above.
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace updater::releases

#endif  // UPDATER_INTERNAL_RELEASES_ENCODE_H_
