#ifndef UPDATER_INTERNAL_PLATFORM_SYSTEM_H_
#define UPDATER_INTERNAL_PLATFORM_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace updater::platform {

// The value of environment variable `name`; nothing when unset.
std::optional<std::string> GetEnvironment(const char* name);

// The per-user roaming configuration directory: AppData on Windows;
// XDG_CONFIG_HOME when absolute, else HOME/.config elsewhere. Fails when
// none is defined.
[[nodiscard]] std::expected<std::filesystem::path, Error> UserConfigDirectory();

// The user's directory for temporary files: TMPDIR when absolute, else /tmp
// on POSIX; GetTempPathW (TMP, TEMP, the profile's) on Windows.
[[nodiscard]] std::expected<std::filesystem::path, Error> TemporaryDirectory();

// This process's arguments in UTF-8, program first: on Windows from the wide
// command line (split as CommandLineToArgvW does), which unlike main()'s argv
// keeps every character; on Linux from /proc/self/cmdline.
[[nodiscard]] std::expected<std::vector<std::string>, Error> ProcessArguments();

// Fills `out` from the cryptographic random source, which is taken as unable to fail.
void RandomBytes(std::span<std::byte> out);

// A random unsigned 32-bit number from the cryptographic source.
std::uint32_t RandomUint32();

// Writes `text` and a line feed to standard error; the result is not tested,
// a windowless process may have no standard error.
void WriteErrorLine(std::string_view text);

// Writes `text` to standard error as it is.
void WriteError(std::string_view text);

// Whether standard error is a terminal, where a person may watch progress.
bool ErrorIsTerminal();

}  // namespace updater::platform

#endif  // UPDATER_INTERNAL_PLATFORM_SYSTEM_H_
