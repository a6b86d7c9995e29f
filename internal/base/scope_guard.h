#ifndef UPDATER_INTERNAL_BASE_SCOPE_GUARD_H_
#define UPDATER_INTERNAL_BASE_SCOPE_GUARD_H_

#include <utility>

namespace updater {

// Runs `undo` when the scope ends, unless disarm() was called first: for work
// that must be taken back on every way out except the one that completes it,
// such as removing a temporary file unless it was renamed into place.
template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F undo) : undo_(std::move(undo)) {}
  ~ScopeGuard() {
    if (armed_) undo_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  void disarm() { armed_ = false; }

 private:
  F undo_;
  bool armed_ = true;
};

}  // namespace updater

#endif  // UPDATER_INTERNAL_BASE_SCOPE_GUARD_H_
