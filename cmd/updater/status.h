#ifndef UPDATER_CMD_UPDATER_STATUS_H_
#define UPDATER_CMD_UPDATER_STATUS_H_

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "internal/base/context.h"
#include "internal/service/progress.h"
#include "internal/store/records.h"
#include "internal/store/run_log.h"

namespace updater::cmd {

// Interval of the cancel watcher's look-ups.
inline constexpr auto kCancelPollInterval = std::chrono::milliseconds(100);

// Keeps the caller's status file holding the last record written. Without a
// status path it writes nothing. Used from the action's thread only.
class StatusWriter {
 public:
  // A failed write goes to `log`, when given.
  explicit StatusWriter(std::filesystem::path path, RunLog* log = nullptr) : path_(std::move(path)), log_(log) {}

  // Replaces the status file whole with `record`. A failed write is ignored:
  // the file keeps its previous record and the run goes on.
  void Write(const Progress& record) const;
  void Write(const Result& record) const;

  // The progress forwarder for Prepare: each call becomes a Progress record,
  // written before the call returns.
  ProgressFunc Forwarder() const;

 private:
  std::filesystem::path path_;
  RunLog* log_;
};

// The entry whose existence asks the run to stop: `cancel` in the status
// file's directory, or in the current directory when the path has none.
std::filesystem::path CancelPath(const std::filesystem::path& status_path);

// Watches for the cancel entry beside the status file. An entry that exists
// already is seen at once: the constructor calls `cancel` and starts nothing.
// Otherwise a thread of its own, every 100 ms (a fresh wait each time, cut
// short when `ctx` ends), looks the entry up, and when it exists, of any
// kind, calls `cancel` once and stops. A failed look-up counts as absent.
// It stops within one wait once `ctx` ends.
class CancelWatcher {
 public:
  CancelWatcher(const Context& ctx, const std::filesystem::path& status_path, CancelFunc cancel);
  ~CancelWatcher() { Stop(); }
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;

  // Ends the watch without ending `ctx`, and joins the thread. Idempotent.
  void Stop();

 private:
  // Ends the child of the run's context that the thread waits on, so that the
  // watch can stop when the run ends without cancelling.
  CancelFunc stop_;
  std::thread thread_;
};

}  // namespace updater::cmd

#endif  // UPDATER_CMD_UPDATER_STATUS_H_
