// The POSIX twin of game/system.h.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <utility>

#include "game/system.h"
#include "internal/base/scope_guard.h"

extern char** environ;

namespace updater_game::system {
namespace {

Error SystemError(std::string_view call, std::string_view path, int number) {
  std::string message(call);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += std::strerror(number);
  return {UPDATER_GAME_ERROR_SYSTEM, std::move(message)};
}

// Closes a descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and gives the error of close, which may be the first report of a failed write.
  int Close() {
    const int result = ::close(std::exchange(fd_, -1));
    return result;
  }

 private:
  int fd_;
};

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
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
    return std::unexpected(SystemError("posix_spawn_file_actions_init", "", failed));
  }
  posix_spawnattr_t attributes;
  if (int failed = posix_spawnattr_init(&attributes)) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(SystemError("posix_spawnattr_init", "", failed));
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
  if (failed) return std::unexpected(SystemError("start", argv[0], failed));
  return pid;
}

}  // namespace

std::int64_t CurrentProcessId() { return ::getpid(); }

Expected<std::vector<std::string>> ProcessArguments() {
  // Linux keeps the arguments, each ended by a NUL, in this file.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return std::unexpected(SystemError("open", "/proc/self/cmdline", errno));
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const auto end = bytes.find('\0', start);
    arguments.push_back(bytes.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

Status WriteAtomically(const std::string& path, std::string_view bytes) {
  const std::string directory = DirectoryOf(path);
  std::random_device random;
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = directory + "/.receipt-" + std::to_string(random());
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) return std::unexpected(SystemError("create", temporary, errno));
  }
  updater::ScopeGuard remove_temporary([&] { ::unlink(temporary.c_str()); });
  Descriptor file(fd);

  if (auto written = WriteAll(file.get(), bytes, temporary); !written) return written;
  if (::fsync(file.get()) != 0) return std::unexpected(SystemError("fsync", temporary, errno));
  if (file.Close() != 0) return std::unexpected(SystemError("close", temporary, errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return std::unexpected(SystemError("rename", path, errno));
  remove_temporary.disarm();
  // The rename itself reaches the disk with the directory.
  Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(SystemError("open", directory, errno));
  if (::fsync(dir.get()) != 0) return std::unexpected(SystemError("fsync", directory, errno));
  return {};
}

Expected<std::string> MakePrivateDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/updater-game-XXXXXX";
  // mkdtemp creates the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(SystemError("mkdtemp", pattern, errno));
  return pattern;
}

Process::~Process() {
  // An owner dropped while its child runs stops the child and reaps it, so
  // that nothing the game no longer watches runs on or lingers as a zombie.
  if (native_ > 0 && !exit_) {
    Kill();
    int status = 0;
    while (::waitpid(static_cast<pid_t>(native_), &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Process::Process(Process&& other) noexcept
    : native_(std::exchange(other.native_, 0)), exit_(std::exchange(other.exit_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));
    native_ = std::exchange(other.native_, 0);
    exit_ = std::exchange(other.exit_, std::nullopt);
  }
  return *this;
}

Expected<Process> Process::Start(const std::vector<std::string>& argv) {
  auto pid = Spawn(argv, Session::kInherit);
  if (!pid) return std::unexpected(pid.error());
  Process process;
  process.native_ = *pid;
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
  if (exit_ || native_ <= 0) return exit_;
  int status = 0;
  pid_t ended = 0;
  do {
    ended = ::waitpid(static_cast<pid_t>(native_), &status, WNOHANG);
  } while (ended < 0 && errno == EINTR);
  if (ended < 0 && errno == ECHILD) {
    // A game that ignores SIGCHLD has its children reaped by the system: the
    // child has ended, with a status nobody can know.
    exit_ = Exit{.code = -1};
    return exit_;
  }
  if (ended < 0) return std::unexpected(SystemError("waitpid", "", errno));
  if (ended == 0) return std::nullopt;
  if (WIFSIGNALED(status)) {
    exit_ = Exit{.code = 128 + WTERMSIG(status), .signal = WTERMSIG(status)};
  } else {
    exit_ = Exit{.code = WEXITSTATUS(status)};
  }
  return exit_;
}

void Process::Kill() {
  if (native_ > 0 && !exit_) ::kill(static_cast<pid_t>(native_), SIGKILL);
}

}  // namespace updater_game::system
