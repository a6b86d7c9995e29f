#ifndef UPDATER_INTERNAL_RELEASES_FIELDS_H_
#define UPDATER_INTERNAL_RELEASES_FIELDS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace updater::releases {

// Raw bytes, kept apart from text: in JSON they travel as standard base64.
struct Bytes {
  std::string data;

  bool empty() const { return data.empty(); }
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A JSON object of text values, such as the release key set.
using TextMap = std::map<std::string, std::string, std::less<>>;

// Whether the writer leaves a field out when it holds its zero value.
enum class Omit : bool { kNever, kWhenEmpty };

// One row of a record's field table: its JSON key, the member, and whether
// an empty value is left out when writing. The member's type is its kind
// (text, signed 64, unsigned 64, bool, byte string, map of text to text), so
// the kind can never disagree with the member.
template <typename T>
struct Field {
  using Member =
      std::variant<std::string T::*, std::int64_t T::*, std::uint64_t T::*, bool T::*, Bytes T::*, TextMap T::*>;
  std::string_view key;
  Member member;
  Omit omit = Omit::kNever;
};

// A record describes itself once, with a static constexpr Fields() that gives
// its table in declaration order; Decode and Encode are both driven by it:
//
//   static constexpr auto Fields() {
//     return std::to_array<releases::Field<seenRecord>>({
//         {"sequence", &seenRecord::Sequence}, {"hash", &seenRecord::Hash}});
//   }
template <typename T>
concept Record = requires {
  T::Fields();
};

namespace internal {

// A field bound to one object: what the untyped reader and writer work on.
using FieldRef = std::variant<std::string*, std::int64_t*, std::uint64_t*, bool*, Bytes*, TextMap*>;
using ConstFieldRef = std::variant<const std::string*, const std::int64_t*, const std::uint64_t*, const bool*,
                                   const Bytes*, const TextMap*>;

template <typename Ref>
struct Bound {
  std::string_view key;
  Omit omit = Omit::kNever;
  Ref ref;
};

template <typename Ref, typename T>
auto Bind(T& object) {
  constexpr auto kFields = std::remove_cv_t<T>::Fields();
  std::array<Bound<Ref>, kFields.size()> bound;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    bound[i].key = kFields[i].key;
    bound[i].omit = kFields[i].omit;
    std::visit([&](auto member) { bound[i].ref = &(object.*member); }, kFields[i].member);
  }
  return bound;
}

}  // namespace internal
}  // namespace updater::releases

#endif  // UPDATER_INTERNAL_RELEASES_FIELDS_H_
