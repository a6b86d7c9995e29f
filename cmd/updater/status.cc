#include "cmd/updater/status.h"

#include <string>
#include <utility>

#include "internal/platform/fs.h"
#include "internal/store/record_file.h"

namespace updater::cmd {
namespace {

constexpr char kCancelName[] = "cancel";

template <typename T>
void WriteRecord(const std::filesystem::path& path, const T& record, RunLog* log) {
  if (path.empty()) return;
  // Reporting never stops the run; the previous record stays in place.
  if (auto written = atomicJSON(path, record); !written && log != nullptr) {
    log->Dropped("writing the status file", written.error());
  }
}

// Of any kind, a dangling link included; a failed look-up counts as absent.
bool CancelRequested(const std::filesystem::path& cancel_path) {
  return platform::Stat(cancel_path, platform::FollowLinks::kNo).has_value();
}

void Watch(const Context& watch, const std::filesystem::path& cancel_path, const CancelFunc& cancel) {
  while (!watch.Wait(kCancelPollInterval)) {
    if (CancelRequested(cancel_path)) {
      cancel();
      return;
    }
  }
}

}  // namespace

void StatusWriter::Write(const Progress& record) const { WriteRecord(path_, record, log_); }
void StatusWriter::Write(const Result& record) const { WriteRecord(path_, record, log_); }

ProgressFunc StatusWriter::Forwarder() const {
  return [path = path_, log = log_](std::string_view state, std::int64_t done, std::int64_t total) {
    WriteRecord(path, Progress{std::string(state), done, total}, log);
  };
}

std::filesystem::path CancelPath(const std::filesystem::path& status_path) {
  return status_path.parent_path() / kCancelName;
}

CancelWatcher::CancelWatcher(const Context& ctx, const std::filesystem::path& status_path, CancelFunc cancel) {
  auto cancel_path = CancelPath(status_path);
  // A request made before the run began must stop it before its action does
  // anything (a launch must not start the game), not one interval later.
  if (CancelRequested(cancel_path)) {
    cancel();
    return;
  }
  auto [watch, stop] = Context::WithCancel(ctx);
  stop_ = std::move(stop);
  thread_ = std::thread(Watch, std::move(watch), std::move(cancel_path), std::move(cancel));
}

void CancelWatcher::Stop() {
  if (!thread_.joinable()) return;
  stop_();
  thread_.join();
}

}  // namespace updater::cmd
