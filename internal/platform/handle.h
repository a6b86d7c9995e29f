#ifndef UPDATER_INTERNAL_PLATFORM_HANDLE_H_
#define UPDATER_INTERNAL_PLATFORM_HANDLE_H_

#include <cstdint>

namespace updater::platform {

// The one owner of an OS handle: a file descriptor on POSIX, a HANDLE on
// Windows (where both NULL and INVALID_HANDLE_VALUE mean none). Move-only;
// moving onto a handle closes the one it held, and the destructor closes
// what was not closed explicitly.
class Handle {
 public:
  static constexpr std::intptr_t kNone = -1;

  Handle() = default;
  explicit Handle(std::intptr_t value) : value_(value) {}
  ~Handle() { (void)Close(); }
  Handle(Handle&& other) noexcept : value_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      (void)Close();
      value_ = other.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool valid() const;
  std::intptr_t get() const { return value_; }
  // Gives up ownership without closing.
  std::intptr_t release() {
    const std::intptr_t value = value_;
    value_ = kNone;
    return value;
  }
  // Closes the handle; 0, or the OS error code. Closing twice is a no-op.
  [[nodiscard]] int Close();

 private:
  std::intptr_t value_ = kNone;
};

}  // namespace updater::platform

#endif  // UPDATER_INTERNAL_PLATFORM_HANDLE_H_
