#include "cmd/updater/app.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "cmd/updater/status.h"
#include "internal/base/context.h"
#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/platform/signals.h"
#include "internal/platform/system.h"
#include "internal/releases/keys.h"
#include "internal/store/layout.h"
#include "internal/store/records.h"
#include "internal/updater/updater.h"

namespace updater::cmd {
namespace {

constexpr char kNoKeysMessage[] = "Updater has no valid release keys.";
constexpr char kUnknownActionMessage[] = "unknown updater action";
constexpr char kUnprotectedMessage[] = "Could not protect the running installation.";
constexpr char kStatusInRootMessage[] = "status file must not be inside the installation root";

Result ErrorResult(std::string message) {
  Result result;
  result.State = "error";
  result.Message = std::move(message);
  return result;
}

// Whether the status file, and so the cancel file and the temporary files of
// its writes, would lie in `root` or below it, where they could replace the
// store's own files (a record, the update lock). Both are compared in the
// one form the platform resolves them to, as the file calls will find them,
// so links, relative paths, "." and "..", trailing separators and, on
// Windows, letter case, short names, forward slashes and the extended and
// device forms (\\?\C:\..., \\.\C:\...) make no difference. A directory that
// cannot be looked up cannot be written either.
bool StatusInsideRoot(const std::filesystem::path& status, const std::filesystem::path& root) {
  auto resolved_root = platform::ResolvePath(root);
  auto directory = platform::ResolvePath(status.parent_path().empty() ? "." : status.parent_path());
  if (!resolved_root || !directory) return false;
  const std::filesystem::path inner = directory->lexically_normal();
  std::filesystem::path outer = resolved_root->lexically_normal();
  if (!outer.has_filename()) outer = outer.parent_path();  // "/a/b/" ends in an empty element
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

// What ends a run normally: its context and the signal listening.
struct RunScope {
  CancelFunc cancel;
  platform::SignalListener* listener;

  int End() const {
    cancel();
    if (listener) listener->Stop();
    return 0;
  }
};

// What a launch or a start tells its caller in the status file: the record
// of the release it committed or started, the one it rolled back (with why),
// or why it changed nothing. A game that handed over finds it at its next
// start.
Result HandOverRecord(const LaunchOutcome& outcome) {
  Result record = outcome.release;
  switch (outcome.end) {
    case LaunchOutcome::End::kCommitted:
      record.State = "committed";
      return record;
    case LaunchOutcome::End::kStarted:
      record.State = "started";
      return record;
    case LaunchOutcome::End::kRolledBack:
      record.State = "rolled-back";
      record.Message = outcome.status ? std::string() : outcome.status.error().message();
      return record;
    case LaunchOutcome::End::kRefused:
      break;
  }
  return ErrorResult(outcome.status ? std::string() : outcome.status.error().message());
}

// Runs the accepted action and reports its outcome in the status file, on
// standard error and in the exit code.
int Dispatch(const Updater& updater, const Context& ctx, const RunScope& scope, const Options& options,
             const std::filesystem::path& status_path) {
  const StatusWriter status(status_path, updater.Log);
  if (options.action == kActionLaunch || options.action == kActionStart) {
    const LaunchOutcome outcome = options.action == kActionLaunch
                                      ? updater.Launch(ctx, options.sequence, options.parent)
                                      : updater.Start(ctx, options.parent);
    // Before the restored release starts, which may ask for it at once.
    const Result record = HandOverRecord(outcome);
    status.Write(record);
    updater.Note("outcome " + std::string(options.action) + ": " + record.State + " sequence " +
                 std::to_string(record.Sequence) + (record.Message.empty() ? "" : ": " + record.Message));
    if (!outcome.status) {
      platform::WriteErrorLine(outcome.status.error().message());
      // The new game ended without reaching its menu and the player has no
      // game: the restored release starts again. Not after a cancel request
      // or a signal, which ask for nothing to start.
      if (outcome.game_ended && outcome.end == LaunchOutcome::End::kRolledBack && !ctx.Err()) {
        const LaunchOutcome restarted = updater.StartActive();
        if (restarted.status) {
          updater.Note("started the restored release " + std::to_string(restarted.release.Sequence));
        } else {
          updater.Dropped("starting the restored release", restarted.status.error());
        }
      }
      updater.Note("exit 1");
      return 1;  // at once: the caller learns the failure from the exit code
    }
    updater.Note("exit 0");
    return scope.End();
  }

  // A prepare that was dispatched always ends with 0; its outcome is in the status file.
  if (Status registered = updater.RegisterProcess(options.current, options.parent); !registered) {
    updater.Note("outcome prepare: could not protect the running installation: " + registered.error().message());
    status.Write(ErrorResult(kUnprotectedMessage));
    return scope.End();
  }
  auto prepared = updater.Prepare(ctx, options.current, status.Forwarder());
  const Result record = prepared ? *prepared : ErrorResult(prepared.error().message());
  updater.Note("outcome prepare: " + record.State + " sequence " + std::to_string(record.Sequence) +
               (record.Message.empty() ? "" : ": " + record.Message));
  status.Write(record);
  updater.Note("exit 0");
  return scope.End();
}

}  // namespace

int Run(std::span<const char* const> argv, const Deployment& deployment) {
  Options options;
  FlagSet flags(argv.empty() ? std::string() : std::string(argv[0]));
  DefineFlags(flags, options, deployment.gateway);
  const std::vector<std::string_view> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  const FlagSet::Parsed parsed = flags.Parse(args);
  if (parsed.outcome != FlagSet::Outcome::kParsed) {
    platform::WriteError(parsed.output);
    return parsed.outcome == FlagSet::Outcome::kHelp ? 0 : 2;
  }
  if (options.platform.empty()) options.platform = kDefaultPlatform;

  auto keys = releases::ParseKeys(deployment.keys);
  if (!keys) {
    platform::WriteErrorLine(kNoKeysMessage);
    return 1;
  }
  // Without a root there is nowhere to keep a release, and no status to say so in.
  auto root = DefaultRoot();
  if (!root) return 1;
  if (!platform::MakeDirectories(*root, kPrivateDirectoryMode)) return 1;
  const std::filesystem::path status_path = platform::PathFromText(options.status);
  // Before anything is written, removed or watched.
  if (!options.status.empty() && StatusInsideRoot(status_path, *root)) {
    platform::WriteErrorLine(kStatusInRootMessage);
    return 2;
  }

  platform::SignalContext signals = platform::NotifyContext(Context::Background());
  const auto [ctx, cancel] = Context::WithTimeout(signals.context, kRunTimeLimit);
  std::optional<CancelWatcher> watcher;
  if (!options.status.empty()) watcher.emplace(ctx, status_path, cancel);

  RunLog log = RunLog::Open(*root);
  // What support needs to place the run; no token or secret is among them.
  log.Line("start " + options.action + " current " + std::to_string(options.current) + " sequence " +
           std::to_string(options.sequence) + " parent " + std::to_string(options.parent) + " platform " +
           options.platform + " gateway " + options.gateway + (options.retry ? " retry" : "") +
           (options.status.empty() ? "" : " with status file"));
  const Updater updater{*root, options.gateway, options.platform, std::move(*keys), std::nullopt, &log};

  // Before the action is examined, so an unknown action still clears the record.
  if (options.retry) {
    if (auto removed = platform::Remove(updater.Root / kFailedFile); !removed && !removed.error().not_found()) {
      log.Dropped("forgetting the failed release", removed.error());
    }
  }

  if (options.action != kActionLaunch && options.action != kActionPrepare && options.action != kActionStart) {
    platform::WriteErrorLine(kUnknownActionMessage);
    log.Line("exit 2: unknown action");
    return 2;
  }
  return Dispatch(updater, ctx, RunScope{cancel, signals.listener.get()}, options, status_path);
}

}  // namespace updater::cmd
