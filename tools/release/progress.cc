/*
 * Redraws a single status line in place with a carriage return, remembering the widest line drawn
 * so that later updates and the destructor can blank what is left of it.
 */
#include "tools/release/progress.h"

#include <algorithm>
#include <utility>

#include "internal/platform/system.h"

namespace updater::tool {
namespace {

constexpr auto kQuietFor = std::chrono::seconds(2);
constexpr auto kInterval = std::chrono::milliseconds(200);

}  // namespace

Progress::Progress(std::string label)
    : label_(std::move(label)), terminal_(platform::ErrorIsTerminal()), start_(Clock::now()) {}

Progress::~Progress() {
  if (shown_width_ > 0) platform::WriteError("\r" + std::string(shown_width_, ' ') + "\r");
}

void Progress::Update(std::int64_t done, std::int64_t total) {
  if (!terminal_) return;
  const Clock::time_point now = Clock::now();
  // The interval counts only once a line is shown.
  if (now - start_ < kQuietFor || (shown_width_ > 0 && now - shown_at_ < kInterval)) return;
  shown_at_ = now;
  std::string line = label_ + ": " + std::to_string(done >> 20) + " MiB";
  if (total > 0) {
    line += " of " + std::to_string(total >> 20) + " MiB (" + std::to_string(done * 100 / total) + "%)";
  }
  const std::size_t width = line.size();
  // A 40-character line after a 43-character one gets 3 spaces, which cover the old tail.
  if (width < shown_width_) line += std::string(shown_width_ - width, ' ');
  platform::WriteError("\r" + line);
  shown_width_ = std::max(shown_width_, width);
}

}  // namespace updater::tool
