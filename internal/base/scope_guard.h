#ifndef UPDATER_INTERNAL_BASE_SCOPE_GUARD_H_
#define UPDATER_INTERNAL_BASE_SCOPE_GUARD_H_

#include <utility>

namespace updater {

// Whether a ScopeGuard starts out armed.
enum class Armed { kYes, kNo };

// Runs `undo` when the scope ends if the guard is armed: for work that must
// be taken back on every way out except the one that completes it, such as
// removing a temporary file unless it was renamed into place. A guard made
// with Armed::kNo waits for arm(), for undo work that only a later step
// makes necessary.
template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F undo, Armed armed = Armed::kYes) : undo_(std::move(undo)), armed_(armed == Armed::kYes) {}
  ~ScopeGuard() {
    if (armed_) undo_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }

 private:
  F undo_;
  bool armed_;
};

}  // namespace updater

#endif  // UPDATER_INTERNAL_BASE_SCOPE_GUARD_H_
