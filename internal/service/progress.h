#ifndef UPDATER_INTERNAL_SERVICE_PROGRESS_H_
#define UPDATER_INTERNAL_SERVICE_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace updater {

// Receives the progress of a prepare run: a state ("checking", "downloading",
// "verifying", "installing"), the bytes done and the total. Called
// synchronously on the action's thread; may be empty (nothing is reported).
// Within one state the total stays the same and the bytes done never go
// back: "downloading" counts bytes of the archive (those a kept part or the
// installed release already holds included), "verifying" the bytes of the
// release's files unpacked and checked.
using ProgressFunc = std::function<void(std::string_view state, std::int64_t done, std::int64_t total)>;

// Reports the running count of one state of a long step: the first count at
// once, later ones only when more than 100 milliseconds have passed since
// the previous report returned, so a slow receiver is not called back to back
// and the status file is rewritten about ten times a second at most.
class ProgressThrottle {
 public:
  ProgressThrottle(const ProgressFunc& progress, std::string_view state, std::int64_t total)
      : progress_(progress), state_(state), total_(total) {}

  void operator()(std::int64_t done) {
    if (reported_ && Clock::now() - last_ <= kInterval) return;
    if (progress_) progress_(state_, done, total_);
    last_ = Clock::now();
    reported_ = true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kInterval = std::chrono::milliseconds(100);

  const ProgressFunc& progress_;
  std::string_view state_;
  std::int64_t total_;
  // A flag beside the time, not an optional: GCC 12 takes the optional's
  // time for uninitialized where the throttle is inlined.
  bool reported_ = false;  // false: the next count is reported at once
  Clock::time_point last_{};
};

}  // namespace updater

#endif  // UPDATER_INTERNAL_SERVICE_PROGRESS_H_
