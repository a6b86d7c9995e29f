#ifndef UPDATER_INTERNAL_BASE_ERROR_H_
#define UPDATER_INTERNAL_BASE_ERROR_H_

#include <expected>
#include <string>
#include <utility>

namespace updater {

// An error value: the text that reaches the caller unchanged, and whether it
// means "does not exist", which some callers test for (a missing record file
// reads as an empty record). Errors are returned, never thrown.
class Error {
 public:
  enum class Kind { kOther, kNotFound };

  explicit Error(std::string message, Kind kind = Kind::kOther) : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  bool not_found() const { return kind_ == Kind::kNotFound; }
  Kind kind() const { return kind_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  Kind kind_;
};

// Success or an Error, for operations that produce nothing.
using Status = std::expected<void, Error>;

// `return Fail("message");` from any function returning std::expected<T, Error>.
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace updater

#endif  // UPDATER_INTERNAL_BASE_ERROR_H_
