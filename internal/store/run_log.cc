/*
 * Writes timestamped lines to an append-only file and moves that file aside once it reaches its
 * cap. Open takes the starting size from the file on disk; from then on Line adds what it writes
 * to `size_` and calls Rotate when the cap is reached. Dropped formats an error and passes it to
 * Line, and Rotate reports a failed rename the same way. A closed `file_` is what switches the log
 * off.
 */
#include "internal/store/run_log.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "internal/store/layout.h"

namespace updater {
namespace {

// "2026-12-17T23:40:01.123Z"
std::string UtcNow() {
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  // `now - day` keeps millisecond precision, so the subseconds run from 0 to 999 and fit the three
  // digits.
  const hh_mm_ss time(now - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

}  // namespace

std::string Elapsed(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return std::to_string(ms.count()) + " ms";
}

RunLog RunLog::Open(const std::filesystem::path& root) {
  RunLog log;
  log.root_ = root;
  if (auto info = platform::Stat(root / kLogFile, platform::FollowLinks::kNo); info && info->size >= kLogCap) {
    log.Rotate();
    return log;
  } else if (info) {
    log.size_ = info->size;
  }
  if (auto file = platform::File::OpenAppend(root / kLogFile, kPrivateFileMode)) log.file_ = std::move(*file);
  return log;
}

// Another updater may rotate at the same moment; at worst one generation is
// shorter. The log is reopened whatever the rename gave.
void RunLog::Rotate() {
  (void)file_.Close();
  const Status moved = platform::Rename(root_ / kLogFile, root_ / kOldLogFile);
  // Goes back to zero even when the rename failed: Dropped below calls Line, which would otherwise
  // rotate again without end.
  size_ = 0;
  if (auto file = platform::File::OpenAppend(root_ / kLogFile, kPrivateFileMode)) file_ = std::move(*file);
  if (!moved && !moved.error().not_found()) Dropped("rotating the log", moved.error());
}

void RunLog::Line(std::string_view text) {
  if (!file_.is_open()) return;
  // Checked before the append, so the line that crosses the cap still lands whole in the old file
  // and the next one rotates.
  if (size_ >= kLogCap) Rotate();
  std::string line = UtcNow() + " " + std::to_string(platform::CurrentProcessId()) + " ";
  line.append(text.substr(0, kLogLineLimit));
  // Runs before the closing line feed is added, so one call makes exactly one line.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  // A full disk or any other failure ends the log, never the run.
  if (!file_.Append(std::as_bytes(std::span(line)))) {
    (void)file_.Close();
    return;
  }
  size_ += static_cast<std::int64_t>(line.size());
}

void RunLog::Dropped(std::string_view what, const Error& error) {
  Line("ignored: " + std::string(what) + ": " + error.message());
}

}  // namespace updater
