#ifndef UPDATER_INTERNAL_UPDATER_PROGRESS_H_
#define UPDATER_INTERNAL_UPDATER_PROGRESS_H_

#include <cstdint>
#include <functional>
#include <string_view>

namespace updater {

// Receives the progress of a prepare run: a state ("checking", "downloading",
// "verifying", "installing"), the bytes done and the total. Called
// synchronously on the action's thread; may be empty (nothing is reported).
using ProgressFunc = std::function<void(std::string_view state, std::int64_t done, std::int64_t total)>;

}  // namespace updater

#endif  // UPDATER_INTERNAL_UPDATER_PROGRESS_H_
