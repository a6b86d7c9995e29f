// The POSIX twin of game/process.h.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "game/process.h"
#include "internal/platform/path.h"
#include "internal/platform/posix.h"

extern char** environ;

namespace updater_game {

struct Process::Native {
  pid_t pid;
};

namespace {

Error SpawnError(std::string_view call, int number) {
  return SystemError(updater::platform::posix::ErrnoError(call, number));
}

// Argument and environment vectors for posix_spawn, built before the call.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const auto& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

enum class Session { kInherit, kOwn };

Expected<pid_t> Spawn(const std::vector<std::string>& argv, Session session) {
  posix_spawn_file_actions_t actions;
  if (int failed = posix_spawn_file_actions_init(&actions)) {
    return std::unexpected(SpawnError("posix_spawn_file_actions_init", failed));
  }
  posix_spawnattr_t attributes;
  if (int failed = posix_spawnattr_init(&attributes)) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(SpawnError("posix_spawnattr_init", failed));
  }
  // The updater gets null standard streams and nothing else of ours: no
  // descriptor of the game's (sockets, files, pipes) stays open in it.
  int failed = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!failed) failed = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!failed) failed = posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!failed) failed = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The game may block or ignore signals; the updater needs the defaults to stop on an interrupt.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (session == Session::kOwn) flags |= POSIX_SPAWN_SETSID;
  if (!failed) failed = posix_spawnattr_setsigmask(&attributes, &none);
  if (!failed) failed = posix_spawnattr_setsigdefault(&attributes, &all);
  if (!failed) failed = posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  const auto args = Pointers(argv);
  if (!failed) failed = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed == ENOENT || failed == ENOTDIR) {
    return std::unexpected(Error{UPDATER_GAME_ERROR_NO_UPDATER, "updater executable not found: " + argv[0]});
  }
  if (failed)
    return std::unexpected(
        SystemError(updater::platform::posix::ErrnoError("start", updater::platform::PathFromText(argv[0]), failed)));
  return pid;
}

}  // namespace

void Process::NativeDeleter::operator()(Native* native) const { delete native; }

Process::~Process() {
  // An owner dropped while its child runs stops the child and reaps it, so
  // that nothing the game no longer watches runs on or lingers as a zombie.
  if (native_ && !exit_) {
    Kill();
    int status = 0;
    while (::waitpid(native_->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Expected<Process> Process::Start(const std::vector<std::string>& argv) {
  auto pid = Spawn(argv, Session::kInherit);
  if (!pid) return std::unexpected(pid.error());
  Process process;
  process.native_.reset(new Native{*pid});
  return process;
}

Status Process::StartDetached(const std::vector<std::string>& argv) {
  // The child stays ours until the game ends (then init reaps it); the
  // updater waits for the game first, so it cannot end before and linger.
  auto pid = Spawn(argv, Session::kOwn);
  if (!pid) return std::unexpected(pid.error());
  return {};
}

Expected<std::optional<Exit>> Process::Poll() {
  if (exit_ || !native_) return exit_;
  int status = 0;
  pid_t ended = 0;
  do {
    ended = ::waitpid(native_->pid, &status, WNOHANG);
  } while (ended < 0 && errno == EINTR);
  if (ended < 0 && errno == ECHILD) {
    // A game that ignores SIGCHLD has its children reaped by the system: the
    // child has ended, with a status nobody can know.
    exit_ = Exit{.code = -1};
    return exit_;
  }
  if (ended < 0) return std::unexpected(SpawnError("waitpid", errno));
  if (ended == 0) return std::nullopt;
  if (WIFSIGNALED(status)) {
    exit_ = Exit{.code = 128 + WTERMSIG(status), .signal = WTERMSIG(status)};
  } else {
    exit_ = Exit{.code = WEXITSTATUS(status)};
  }
  return exit_;
}

void Process::Kill() {
  if (native_ && !exit_) ::kill(native_->pid, SIGKILL);
}

}  // namespace updater_game
