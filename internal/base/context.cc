/*
 * Builds contexts as a tree of shared states in which an end travels from parent to child. Derive
 * copies the parent's deadline and error into the child and leaves a weak pointer to it in the
 * parent, so a child needs no link upwards. Cancelling and expiry both go through End. Nothing
 * runs at the moment a deadline passes: Check, called by Err and Wait, records it.
 */
#include "internal/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace updater {

struct Context::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;  // already the earliest of the chain
  std::vector<std::weak_ptr<State>> children;
};

namespace {

// Ends `state` and, through the children lists, every context derived from it.
// Locks one state at a time, so it cannot deadlock with a reader.
void End(const std::shared_ptr<Context::State>& state, const Error& why) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::lock_guard lock(state->mutex);
    // The first error stays; a second cancel or a late deadline changes nothing.
    if (state->err) return;
    state->err = why;
    // Taken under the lock and walked after it is released. Derive adds no child once err is set,
    // so none is missed.
    children.swap(state->children);
  }
  state->changed.notify_all();
  for (const auto& weak : children) {
    if (auto child = weak.lock()) End(child, why);
  }
}

// The error of `state`, noticing a deadline that has passed.
std::optional<Error> Check(const std::shared_ptr<Context::State>& state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->err) return state->err;
    if (!state->deadline || Context::Clock::now() < *state->deadline) return std::nullopt;
  }
  // End locks the same mutex, so the lock above must be gone. A cancel may win in between, hence
  // err is read again.
  End(state, Error(kContextDeadlineExceeded));
  std::lock_guard lock(state->mutex);
  return state->err;
}

std::shared_ptr<Context::State> Derive(const std::shared_ptr<Context::State>& parent,
                                       std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  std::optional<Error> parent_err;
  {
    std::lock_guard lock(parent->mutex);
    if (parent->deadline) deadline = deadline ? std::min(*deadline, *parent->deadline) : parent->deadline;
    parent_err = parent->err;
    if (!parent_err) {
      // Keeps a long-lived parent from gathering entries of dead children.
      std::erase_if(parent->children, [](const auto& weak) { return weak.expired(); });
      parent->children.push_back(child);
    }
  }
  // Needs no lock: End may already reach the child through the parent, but does not read the
  // deadline.
  child->deadline = deadline;
  if (parent_err) child->err = parent_err;
  return child;
}

CancelFunc Canceller(const std::shared_ptr<Context::State>& state) {
  // Weak, so a kept CancelFunc does not keep the state alive.
  std::weak_ptr<Context::State> weak = state;
  return [weak] {
    if (auto s = weak.lock()) End(s, Error(kContextCanceled, Error::Kind::kCancelled));
  };
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto state = Derive(parent.state_, std::nullopt);
  return {Context(state), Canceller(state)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  auto state = Derive(parent.state_, Clock::now() + timeout);
  return {Context(state), Canceller(state)};
}

std::optional<Error> Context::Err() const { return Check(state_); }

std::optional<Error> Context::Wait(Clock::duration duration) const {
  const auto wake = Clock::now() + duration;
  {
    std::unique_lock lock(state_->mutex);
    // With 3 s left to the deadline, a wait of 10 s wakes after 3 s and Check then reports the
    // deadline.
    const auto until = state_->deadline ? std::min(wake, *state_->deadline) : wake;
    state_->changed.wait_until(lock, until, [&] { return state_->err.has_value(); });
  }
  return Check(state_);
}

}  // namespace updater
