/*
 * Turns errno values into Errors, and refuses an unusable path in the same form as a failed OS
 * call.
 */
#include "internal/platform/posix.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace updater::platform::posix {

// The caller passes errno's value in, because building the message may allocate and change errno.
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int error_number) {
  std::string message(op);
  message += ' ';
  message += path.native();
  message += ": ";
  message += std::strerror(error_number);
  return Error(std::move(message), error_number == ENOENT ? Error::Kind::kNotFound : Error::Kind::kOther);
}

Error ErrnoError(std::string_view op, int error_number) {
  std::string message(op);
  message += ": ";
  message += std::strerror(error_number);
  return Error(std::move(message), error_number == ENOENT ? Error::Kind::kNotFound : Error::Kind::kOther);
}

Status CheckPath(std::string_view op, const std::filesystem::path& path) {
  // As a C string "a\0b" would end at "a"; EINVAL maps to kOther, not kNotFound.
  if (path.native().find('\0') != std::string::npos) return Fail(ErrnoError(op, path, EINVAL));
  return {};
}

}  // namespace updater::platform::posix
