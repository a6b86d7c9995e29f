#ifndef UPDATER_TOOLS_RELEASE_PROGRESS_H_
#define UPDATER_TOOLS_RELEASE_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace updater::tool {

// The progress of one long step, on standard error for a person at a
// terminal: nothing before the step has run two seconds, nothing at all when
// standard error is not a terminal (scripts and logs read only the result),
// at most five updates a second, and the line cleared when the step ends.
class Progress {
 public:
  explicit Progress(std::string label);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` of `total` units (bytes, entries); a `total` of 0 shows no share.
  void Update(std::int64_t done, std::int64_t total);

 private:
  using Clock = std::chrono::steady_clock;
  std::string label_;
  bool terminal_;
  Clock::time_point start_;
  Clock::time_point shown_at_{};
  std::size_t shown_width_ = 0;  // of the line on the terminal, 0 when none is
};

}  // namespace updater::tool

#endif  // UPDATER_TOOLS_RELEASE_PROGRESS_H_
