#ifndef UPDATER_INTERNAL_BASE_ERROR_H_
#define UPDATER_INTERNAL_BASE_ERROR_H_

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace updater {

// An error value: the text that reaches the caller unchanged, and its kind,
// which callers that act on an error test rather than its text. Errors are
// returned, never thrown.
class Error {
 public:
  enum class Kind {
    kOther,
    kNotFound,   // does not exist: a missing record file reads as an empty record
    kCancelled,  // the run was cancelled ("context canceled")
    kBusy,       // another updater holds the update lock ("another update is already running")
  };

  explicit Error(std::string message, Kind kind = Kind::kOther) : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  bool not_found() const { return kind_ == Kind::kNotFound; }
  Kind kind() const { return kind_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  Kind kind_;
};

// The texts of the kinds that leave the process: the status file carries an
// error's text alone, so there the text stands for the kind.
inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kAnotherUpdateRunning = "another update is already running";

// The kind of an error of which only `message` crossed a process boundary
// (the game library reads the updater's outcome from the status file).
inline Error::Kind KindOfMessage(std::string_view message) {
  if (message == kContextCanceled) return Error::Kind::kCancelled;
  if (message == kAnotherUpdateRunning) return Error::Kind::kBusy;
  return Error::Kind::kOther;
}

// Success or an Error, for operations that produce nothing.
using Status = std::expected<void, Error>;

// `return Fail("message");` from any function returning std::expected<T, Error>.
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace updater

#endif  // UPDATER_INTERNAL_BASE_ERROR_H_
