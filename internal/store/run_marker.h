#ifndef UPDATER_INTERNAL_STORE_RUN_MARKER_H_
#define UPDATER_INTERNAL_STORE_RUN_MARKER_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "internal/base/error.h"

namespace updater {

// A run marker is an empty file ".run-<pid>" inside a version directory: while
// process <pid> lives, cleanup keeps that directory. The updater writes
// markers for the games it knows of; a game never writes its own.

// Whether process `pid` runs now. Never waits and never fails: a process that
// has ended, even one not yet reaped, or that cannot be inspected counts as
// not running. Kept under this name, the one cleanup and launch are written
// against; platform::ProcessExists does the work.
bool processExists(std::int64_t pid);

// Creates, or empties again, the marker for `pid` (mode 0600) in `directory`.
[[nodiscard]] Status WriteRunMarker(const std::filesystem::path& directory, std::int64_t pid);

// The process ID a marker's file name carries: the text after ".run-" as a
// signed decimal (optional sign, leading zeros allowed, within 64 bits).
// Nothing when `name` is not a marker or the number does not read; a number
// below 1 reads, but names no process.
std::optional<std::int64_t> RunMarkerProcess(std::string_view name);

// Whether `name` is a marker whose process still runs.
bool RunMarkerLive(std::string_view name);

}  // namespace updater

#endif  // UPDATER_INTERNAL_STORE_RUN_MARKER_H_
