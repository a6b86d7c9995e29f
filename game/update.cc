// The update side: one prepare run of the updater as a child process, watched
// through its status file without ever blocking the game loop, and the
// hand-over to a launch run.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "game/c_api.h"
#include "game/process.h"
#include "game/status.h"
#include "internal/base/error.h"
#include "internal/platform/atomic_file.h"
#include "internal/platform/file.h"
#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"

namespace updater_game {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kStatusFile = "status.json";
constexpr const char* kCancelFile = "cancel";
// The updater spaces its progress records at least this far apart; reading
// more often shows nothing new, and on Windows every open of the status file
// is a moment in which the updater's replace of it is refused.
constexpr auto kReadInterval = std::chrono::milliseconds(100);
// The updater answers a cancel request within about 100 ms, plus the time to
// reach its next waiting point.
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr auto kStopPoll = std::chrono::milliseconds(10);
// How long after a start a refused lock means the updater that started this
// game still commits and cleans up, and how often the library tries again
// meanwhile.
constexpr auto kLockWait = std::chrono::seconds(30);
constexpr auto kLockRetry = std::chrono::milliseconds(250);
// The progress state shown meanwhile.
constexpr const char* kWaitingState = "waiting";
// Far above any status record; more is not a status record.
constexpr std::size_t kStatusLimit = 1 << 20;

using updater::platform::PathText;

// The status file's bytes, nothing when it does not exist yet. The file is
// opened as the updater's own reader opens a record: without waiting (a FIFO
// put in its place cannot block the game loop), refusing anything but a
// regular file, and on Windows sharing read, write and delete access for the
// moment of the read, so that the updater's replace is refused as rarely as
// can be.
Expected<std::optional<std::string>> ReadStatus(const fs::path& path) {
  auto text = updater::platform::ReadRegularFile(path, kStatusLimit);
  if (!text && text.error().not_found()) return std::nullopt;
  if (!text) return std::unexpected(SystemError(text.error()));
  if (text->size() > kStatusLimit) {
    return std::unexpected(Error{UPDATER_GAME_ERROR_STATUS, "status file does not decode: too large"});
  }
  return std::move(*text);
}

std::string Decimal(std::uint64_t value) { return std::to_string(value); }

// Where the updater records a hand-over's outcome for the next start of the
// game: a private directory of this library's own in the user's
// configuration directory, beside (never inside) the installations, which
// nothing else writes to, so no "cancel" entry ever stops the hand-over.
constexpr const char* kHandOverFile = "status.json";
// What the library records before it starts the updater: a hand-over under
// way, with no outcome yet.
constexpr const char* kHandingOverState = "handing-over";
constexpr std::string_view kHandOverTempPrefix = ".status-";

Expected<fs::path> HandOverStatusPath(bool create) {
  auto config = updater::platform::UserConfigDirectory();
  if (!config) return std::unexpected(SystemError(config.error()));
  const fs::path directory = *config / "QuellStorm" / "hand-over";
  if (create) {
    if (auto made = updater::platform::MakeDirectories(directory, updater::platform::Mode::kPrivateDirectory); !made) {
      return std::unexpected(SystemError(made.error()));
    }
  }
  return directory / kHandOverFile;
}

// The updater's record of a hand-over, as the library tells it.
Expected<updater_game_hand_over_state> HandOverState(const std::string& state) {
  if (state == kHandingOverState) return UPDATER_GAME_HAND_OVER_PENDING;
  if (state == "committed") return UPDATER_GAME_HAND_OVER_COMMITTED;
  if (state == "rolled-back") return UPDATER_GAME_HAND_OVER_ROLLED_BACK;
  if (state == "error") return UPDATER_GAME_HAND_OVER_REFUSED;
  return std::unexpected(Error{UPDATER_GAME_ERROR_STATUS, "status file does not decode: unknown state " + state});
}

}  // namespace
}  // namespace updater_game

using namespace updater_game;

struct updater_game_update {
  std::vector<std::string> argv;  // of the prepare run, for a run again
  fs::path scratch;
  fs::path status;
  updater::platform::Child process;
  Clock::time_point next_read{};
  Clock::time_point started{};
  // While another updater still holds the lock: when to start again, and the
  // refusal that stands if the wait ends with a cancel.
  std::optional<Clock::time_point> restart_at;
  std::optional<ResultRecord> refusal;
  bool cancelled = false;

  ProgressRecord progress;
  updater_game_progress progress_view{"", 0, 0};
  std::optional<ResultRecord> result;
  updater_game_result result_view{};
  std::optional<Error> failure;

  ~updater_game_update() {
    process = updater::platform::Child();  // the updater ends before its directory goes
    if (!scratch.empty()) (void)updater::platform::RemoveAll(scratch);
  }

  void ShowProgress(ProgressRecord record) {
    progress = std::move(record);
    progress_view = {progress.state.c_str(), progress.downloaded, progress.total};
  }

  void Finish(ResultRecord record, int exit_code) {
    result = std::move(record);
    result_view = {result->state.c_str(),      result->directory.c_str(), result->sequence, result->build.c_str(),
                   result->entrypoint.c_str(), result->message.c_str(),   exit_code};
  }

  // Takes in the latest record while the updater runs. A file that cannot be
  // read now (on Windows: being replaced) is read again next time; one that
  // does not decode is an error, since the updater writes it whole.
  Status Look() {
    auto text = ReadStatus(status);
    if (!text) return text.error().code == UPDATER_GAME_ERROR_STATUS ? Status(std::unexpected(text.error())) : Status();
    if (!*text) return {};
    auto record = DecodeStatus(**text);
    if (!record) return std::unexpected(record.error());
    // A result is the last record; it is taken once the updater has ended.
    if (auto* step = std::get_if<ProgressRecord>(&*record)) ShowProgress(std::move(*step));
    return {};
  }

  // The outcome, from the status file of an updater that has ended.
  Status Conclude(const updater::platform::ExitStatus& exit) {
    auto text = ReadStatus(status);
    if (!text) return std::unexpected(text.error());
    std::optional<StatusRecord> record;
    if (*text) {
      auto decoded = DecodeStatus(**text);
      if (!decoded) return std::unexpected(decoded.error());
      record = std::move(*decoded);
    }
    if (record) {
      if (auto* outcome = std::get_if<ResultRecord>(&*record)) {
        Finish(std::move(*outcome), exit.code);
        return {};
      }
      ShowProgress(std::get<ProgressRecord>(std::move(*record)));
    }
    const std::string how = exit.signal != 0 ? "was killed by signal " + std::to_string(exit.signal)
                                             : "ended with exit code " + std::to_string(exit.code);
    return std::unexpected(Error{UPDATER_GAME_ERROR_DIED, "updater " + how + " without a result"});
  }

  Status Run() {
    auto started_process = StartUpdater(argv);
    if (!started_process) return std::unexpected(started_process.error());
    process = std::move(*started_process);
    return {};
  }

  // A refused lock right after the start: the updater that started this game
  // still finishes. The refusal is kept, not shown, and prepare runs again.
  bool WaitForLock(const ResultRecord& outcome) {
    if (cancelled || outcome.state != "error" ||
        updater::KindOfMessage(outcome.message) != updater::Error::Kind::kBusy || Clock::now() - started >= kLockWait) {
      return false;
    }
    refusal = outcome;
    restart_at = Clock::now() + kLockRetry;
    ShowProgress({.state = kWaitingState});
    return true;
  }

  updater_game_code Restart(updater_game_error* error) {
    if (cancelled) {
      Finish(std::move(*refusal), 0);
      return UPDATER_GAME_OK;
    }
    if (Clock::now() < *restart_at) return UPDATER_GAME_RUNNING;
    restart_at.reset();
    // The next run writes its own records; the refusal must not be read as one.
    if (auto removed = updater::platform::Remove(status); !removed && !removed.error().not_found()) {
      failure = SystemError(removed.error());
      return Fail(error, *failure);
    }
    if (auto ran = Run(); !ran) {
      failure = ran.error();
      return Fail(error, *failure);
    }
    return UPDATER_GAME_RUNNING;
  }

  updater_game_code Poll(updater_game_error* error) {
    if (result) return UPDATER_GAME_OK;
    if (failure) return Fail(error, *failure);
    if (restart_at) return Restart(error);
    auto exit = process.Poll();
    if (!exit) return Fail(error, SystemError(exit.error()));
    if (*exit) {
      if (auto concluded = Conclude(**exit); !concluded) failure = concluded.error();
      if (result && WaitForLock(*result)) {
        result.reset();
        return UPDATER_GAME_RUNNING;
      }
      return result ? UPDATER_GAME_OK : Fail(error, *failure);
    }
    if (Clock::now() >= next_read) {
      next_read = Clock::now() + kReadInterval;
      if (auto looked = Look(); !looked) {
        failure = looked.error();
        return Fail(error, *failure);
      }
    }
    return UPDATER_GAME_RUNNING;
  }

  Status Cancel() {
    cancelled = true;
    // Only its existence counts; the updater never reads or removes it.
    auto file = updater::platform::File::CreateTruncate(scratch / kCancelFile, updater::platform::Mode::kPrivateRecord);
    if (!file) return std::unexpected(SystemError(file.error()));
    if (auto closed = file->Close(); !closed) return std::unexpected(SystemError(closed.error()));
    return {};
  }

  // Asks a running updater to stop and waits for it; the process owner kills
  // one that does not stop in time.
  void Stop() {
    auto exit = process.Poll();
    if (!exit || *exit) return;
    if (!Cancel()) return;
    const auto deadline = Clock::now() + kStopTimeout;
    while (Clock::now() < deadline) {
      exit = process.Poll();
      if (!exit || *exit) return;
      std::this_thread::sleep_for(kStopPoll);
    }
  }
};

namespace {

Error Usage(std::string message) { return {UPDATER_GAME_ERROR_USAGE, std::move(message)}; }

}  // namespace

extern "C" updater_game_code updater_game_update_start(const updater_game_update_options* options,
                                                       updater_game_update** update, updater_game_error* error) {
  return Guarded(error, [&]() -> updater_game_code {
    if (update == nullptr || options == nullptr) return Fail(error, Usage("updater_game_update_start: null argument"));
    *update = nullptr;
    // Every field so far came with the first version; a field added later is
    // read only when the caller's `size` covers it.
    if (options->size != sizeof(updater_game_update_options)) {
      return Fail(error, Usage("updater_game_update_start: options not made with UPDATER_GAME_UPDATE_OPTIONS"));
    }
    if (options->updater == nullptr || *options->updater == '\0') {
      return Fail(error, Usage("updater_game_update_start: no updater executable"));
    }
    auto run = std::make_unique<updater_game_update>();
    auto temporary = updater::platform::TemporaryDirectory();
    if (!temporary) return Fail(error, SystemError(temporary.error()));
    auto scratch =
        updater::platform::MakeUniqueDirectory(*temporary, "updater-game-", updater::platform::Mode::kPrivateDirectory);
    if (!scratch) return Fail(error, SystemError(scratch.error()));
    run->scratch = std::move(*scratch);
    run->status = run->scratch / kStatusFile;

    std::vector<std::string> argv = {options->updater,
                                     "-action",
                                     "prepare",
                                     "-current",
                                     Decimal(options->current),
                                     "-parent",
                                     std::to_string(updater::platform::CurrentProcessId()),
                                     "-status",
                                     PathText(run->status)};
    if (options->gateway != nullptr && *options->gateway != '\0') {
      argv.insert(argv.end(), {"-gateway", options->gateway});
    }
    // Last: a separate word after -retry would end the updater's flag parsing.
    if (options->retry) argv.push_back("-retry");
    run->argv = std::move(argv);
    run->started = Clock::now();
    if (auto ran = run->Run(); !ran) return Fail(error, ran.error());
    *update = run.release();
    return UPDATER_GAME_OK;
  });
}

extern "C" updater_game_code updater_game_update_poll(updater_game_update* update, updater_game_error* error) {
  return Guarded(error, [&]() -> updater_game_code {
    if (update == nullptr) return Fail(error, Usage("updater_game_update_poll: no update"));
    return update->Poll(error);
  });
}

extern "C" const updater_game_progress* updater_game_update_progress(const updater_game_update* update) {
  static const updater_game_progress kNone{"", 0, 0};
  return update ? &update->progress_view : &kNone;
}

extern "C" const updater_game_result* updater_game_update_result(const updater_game_update* update) {
  return update && update->result ? &update->result_view : nullptr;
}

extern "C" updater_game_code updater_game_update_cancel(updater_game_update* update, updater_game_error* error) {
  return Guarded(error, [&]() -> updater_game_code {
    if (update == nullptr) return Fail(error, Usage("updater_game_update_cancel: no update"));
    if (auto cancelled = update->Cancel(); !cancelled) return Fail(error, cancelled.error());
    return UPDATER_GAME_OK;
  });
}

extern "C" void updater_game_update_free(updater_game_update* update) {
  if (update == nullptr) return;
  try {
    update->Stop();
  } catch (...) {
    // Out of memory while stopping: the process owner still ends the updater.
  }
  delete update;
}

extern "C" updater_game_code updater_game_hand_over(const char* updater, std::uint64_t sequence,
                                                    updater_game_error* error) {
  return Guarded(error, [&]() -> updater_game_code {
    if (updater == nullptr || *updater == '\0')
      return Fail(error, Usage("updater_game_hand_over: no updater executable"));
    if (sequence == 0) return Fail(error, Usage("updater_game_hand_over: no release to hand over to"));
    auto status = HandOverStatusPath(true);
    if (!status) return Fail(error, status.error());
    // Replaced by the updater's outcome; until then the hand-over is under way.
    const std::string pending =
        R"({"state":")" + std::string(kHandingOverState) + R"(","sequence":)" + Decimal(sequence) + "}";
    if (auto written =
            updater::WriteAtomically(*status, pending, kHandOverTempPrefix, updater::platform::Mode::kPrivateRecord);
        !written) {
      return Fail(error, SystemError(written.error()));
    }
    const std::vector<std::string> argv = {updater,
                                           "-action",
                                           "launch",
                                           "-sequence",
                                           Decimal(sequence),
                                           "-parent",
                                           std::to_string(updater::platform::CurrentProcessId()),
                                           "-status",
                                           PathText(*status)};
    if (auto started = StartUpdaterDetached(argv); !started) return Fail(error, started.error());
    return UPDATER_GAME_OK;
  });
}

extern "C" updater_game_code updater_game_last_hand_over(updater_game_hand_over_outcome* outcome,
                                                         updater_game_error* error) {
  return Guarded(error, [&]() -> updater_game_code {
    if (outcome == nullptr) return Fail(error, Usage("updater_game_last_hand_over: null argument"));
    if (outcome->size != sizeof(updater_game_hand_over_outcome)) {
      return Fail(error, Usage("updater_game_last_hand_over: outcome not made with UPDATER_GAME_HAND_OVER_OUTCOME"));
    }
    outcome->state = UPDATER_GAME_HAND_OVER_NONE;
    outcome->sequence = 0;
    CopyText(outcome->build, sizeof outcome->build, "");
    CopyText(outcome->message, sizeof outcome->message, "");
    auto path = HandOverStatusPath(false);
    if (!path) return Fail(error, path.error());
    auto text = ReadStatus(*path);
    if (!text) return Fail(error, text.error());
    if (!*text) return UPDATER_GAME_OK;
    auto record = DecodeStatus(**text);
    if (!record) return Fail(error, record.error());
    const auto* result = std::get_if<ResultRecord>(&*record);
    if (result == nullptr)
      return Fail(error, Error{UPDATER_GAME_ERROR_STATUS, "status file does not decode: no outcome"});
    auto state = HandOverState(result->state);
    if (!state) return Fail(error, state.error());
    // A final outcome is told once.
    if (*state != UPDATER_GAME_HAND_OVER_PENDING) {
      if (auto removed = updater::platform::Remove(*path); !removed && !removed.error().not_found()) {
        return Fail(error, SystemError(removed.error()));
      }
    }
    outcome->state = *state;
    outcome->sequence = result->sequence;
    CopyText(outcome->build, sizeof outcome->build, result->build);
    CopyText(outcome->message, sizeof outcome->message, result->message);
    return UPDATER_GAME_OK;
  });
}
