#ifndef UPDATER_INTERNAL_PLATFORM_PROCESS_H_
#define UPDATER_INTERNAL_PLATFORM_PROCESS_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace updater::platform {

// Process-wide settings, made once at start-up before any thread starts.
// POSIX: SIGPIPE is ignored, so that a write to a pipe whose reader has gone
// (standard error may be one) fails with an error instead of ending the
// process; a started game gets the default handling back (StartDetached).
void SetUpProcess();

// Whether process `pid` runs now. Never waits; a process that cannot be
// inspected, or that has ended but is not yet reaped, counts as not running.
bool ProcessExists(std::int64_t pid);

// The ID of the calling process.
std::int64_t CurrentProcessId();

// Starts argv[0] (a full path) with exactly `argv`, in `working_directory`,
// with the caller's environment and the null device as standard input,
// output and error, and does not wait for it. The new process is detached:
// once it exits it never lingers as a live process to ProcessExists.
// Fails when it cannot be started (missing, not executable, bad format).
[[nodiscard]] std::expected<std::int64_t, Error> StartDetached(const std::vector<std::string>& argv,
                                                               const std::filesystem::path& working_directory);

}  // namespace updater::platform

#endif  // UPDATER_INTERNAL_PLATFORM_PROCESS_H_
