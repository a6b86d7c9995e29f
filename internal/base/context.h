#ifndef UPDATER_INTERNAL_BASE_CONTEXT_H_
#define UPDATER_INTERNAL_BASE_CONTEXT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace updater {

// Ends the context it came with; safe to call from any thread, any number of times.
using CancelFunc = std::function<void()>;

// The cancellation context of one run: it ends when cancelled, when its
// deadline passes, or when its parent ends. Long waits take it so that a
// signal, a cancel file or the run's time limit stops them promptly.
// Copies share one state; a child never outlives its effect on the parent.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  // A child that also ends when the returned function is called.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);

  // A child that also ends `timeout` from now (monotonic clock), or when the
  // returned function is called.
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  // Whether the context has ended.
  bool Done() const { return Err().has_value(); }

  // Why the context ended: "context canceled" or "context deadline exceeded";
  // nothing while it runs.
  std::optional<Error> Err() const;

  // Waits for `duration`, or less when the context ends first.
  // Returns the context's error if it has ended, else nothing.
  std::optional<Error> Wait(Clock::duration duration) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// The errors a context ends with: kContextCanceled (error.h, of kind kCancelled) and this.
inline constexpr const char* kContextDeadlineExceeded = "context deadline exceeded";

}  // namespace updater

#endif  // UPDATER_INTERNAL_BASE_CONTEXT_H_
