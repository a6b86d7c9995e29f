#ifndef UPDATER_INTERNAL_RELEASES_DECODE_H_
#define UPDATER_INTERNAL_RELEASES_DECODE_H_

#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/releases/fields.h"

namespace updater::releases {

namespace internal {
[[nodiscard]] Status DecodeFields(std::string_view data, std::span<const Bound<FieldRef>> fields);
}  // namespace internal

// The one strict reading of a JSON document into a record: exactly one value,
// then nothing but white space ("trailing JSON data" otherwise). Member names
// match field keys without regard to letter case (Unicode simple folding);
// a member the record does not have is an error; a repeated member is read
// again and the later one wins; null leaves a field at its zero value;
// integers must be written as integers and fit their field; invalid UTF-8 in
// strings becomes U+FFFD, one per byte. Empty input fails with the reader's
// end-of-input error. `target` should be freshly zeroed; after an error its
// contents are unspecified.
template <Record T>
[[nodiscard]] Status Decode(std::string_view data, T& target) {
  const auto fields = internal::Bind<internal::FieldRef>(target);
  return internal::DecodeFields(data, fields);
}

// The same rules for a JSON object of text values (the key set): every
// member name is a key, a later member replaces an earlier one, and null
// stores empty text.
[[nodiscard]] Status Decode(std::string_view data, TextMap& target);

}  // namespace updater::releases

#endif  // UPDATER_INTERNAL_RELEASES_DECODE_H_
