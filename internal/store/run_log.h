#ifndef UPDATER_INTERNAL_STORE_RUN_LOG_H_
#define UPDATER_INTERNAL_STORE_RUN_LOG_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <filesystem>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/file.h"
#include "internal/store/layout.h"

namespace updater {

// Past this size the log becomes the older generation and a new one starts:
// both together stay under twice this, plus one line.
inline constexpr std::int64_t kLogCap = 256 * 1024;
// A longer line is cut.
inline constexpr std::size_t kLogLineLimit = 1024;

// "<n> ms" since `start`, for the time of each phase.
std::string Elapsed(std::chrono::steady_clock::time_point start);

// A small private diagnostic log for support teams: what each run did, in
// lines of plain text, appended. Each line is one write call on a file opened
// for appending (mode 0600), so a crash loses at most the line being
// written and two updaters append without mixing their lines. Nothing it
// does can fail a run: a log that cannot be opened or written writes nothing
// more. It holds no tokens and no secrets; callers write only what they name.
class RunLog {
 public:
  // A log that writes nothing.
  RunLog() = default;
  // Opens `root`/updater.log, first moving it to updater.log.1 (replacing
  // that) when it has reached kLogCap.
  static RunLog Open(const std::filesystem::path& root);

  // Appends "<UTC time> <process ID> <text>" and a line feed; line feeds in
  // `text` become spaces.
  void Line(std::string_view text);
  // An error that the run goes on without: what was being done and why it failed.
  void Dropped(std::string_view what, const Error& error);

 private:
  void Rotate();

  std::filesystem::path root_;
  platform::File file_;
  std::int64_t size_ = 0;
};

}  // namespace updater

#endif  // UPDATER_INTERNAL_STORE_RUN_LOG_H_
