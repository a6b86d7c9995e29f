/*
 * Creates the marker files that tie a running process to a version directory, and reads process
 * IDs back from their names. The name carries all the information; the file has no content.
 * RegisterProcess marks the active release's directory through WriteRunMarker, while RunMarkerLive
 * parses a name with RunMarkerProcess and then asks the platform about that process.
 */
#include "internal/store/run_marker.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/store/installation.h"
#include "internal/store/layout.h"
#include "internal/store/records.h"

namespace updater {

bool processExists(std::int64_t pid) { return platform::ProcessExists(pid); }

Status WriteRunMarker(const std::filesystem::path& directory, std::int64_t pid) {
  auto file = platform::File::CreateTruncate(directory / platform::PathFromText(kRunMarkerPrefix + std::to_string(pid)),
                                             kPrivateFileMode);
  if (!file) return Fail(std::move(file.error()));
  return file->Close();
}

std::optional<std::int64_t> RunMarkerProcess(std::string_view name) {
  const std::string_view prefix = kRunMarkerPrefix;
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view text = name.substr(prefix.size());
  // from_chars takes a minus sign but no plus, and would take "+-3" once the
  // plus is gone: check the shape first.
  const std::string_view digits = text.starts_with('+') || text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // A number beyond 64 bits fails here: 9223372036854775808 gives nothing, while "+007" gives 7.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

bool RunMarkerLive(std::string_view name) {
  const auto pid = RunMarkerProcess(name);
  // "-3" and "0" parse but stop at the range check, so the platform is not asked about them.
  return pid && *pid >= 1 && processExists(*pid);
}

Status Installation::RegisterProcess(std::uint64_t current, std::int64_t parent) const {
  if (parent <= 0) return {};
  // Without a usable active release there is nothing the caller runs that
  // cleanup could take away.
  auto active = Active();
  // A `current` other than the active sequence also counts as success, with no marker written.
  if (!active || active->Sequence != current) return {};
  return WriteRunMarker(platform::PathFromText(active->Directory), parent);
}

}  // namespace updater
