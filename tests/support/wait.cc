/*
 * Polls a condition against the steady clock, which changes to the system time do not move.
 */
#include "tests/support/wait.h"

#include <thread>

namespace updater::testing {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Checked only after `done` fails, so even a zero limit gets one try.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace updater::testing
