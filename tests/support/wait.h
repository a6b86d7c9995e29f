// Waiting for what another process or thread makes visible, never for time to pass.
#ifndef UPDATER_TESTS_SUPPORT_WAIT_H_
#define UPDATER_TESTS_SUPPORT_WAIT_H_

#include <chrono>
#include <functional>

namespace updater::testing {

// Polls `done` every 20 ms for up to `limit`; true once it holds. The limit
// only keeps a broken test from hanging: it is no time the event must meet.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace updater::testing

#endif  // UPDATER_TESTS_SUPPORT_WAIT_H_
