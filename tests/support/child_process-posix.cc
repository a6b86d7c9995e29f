#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/child_process_os.h"

extern char** environ;

namespace updater::testing {

std::vector<std::string> OwnArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

namespace {

bool ApplyLimits(const ChildLimits& limits) {
  if (limits.ignore_file_size_signal) std::signal(SIGXFSZ, SIG_IGN);
  if (limits.file_size) {
    const rlimit limit{static_cast<rlim_t>(*limits.file_size), static_cast<rlim_t>(*limits.file_size)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  }
  return true;
}

}  // namespace

bool ApplyLimitsAsked() {
  const char* text = std::getenv(kChildLimitsVariable);
  if (text == nullptr) return true;
  char* end = nullptr;
  const long long file_size = std::strtoll(text, &end, 10);
  ChildLimits limits{.file_size = std::nullopt, .ignore_file_size_signal = std::strtol(end, nullptr, 10) != 0};
  if (file_size >= 0) limits.file_size = file_size;
  return ApplyLimits(limits);
}

// posix_spawn, not fork: a fork of the threaded test process can inherit a
// lock some thread held (the sanitizer allocator's) and hang.
ChildProcess ChildProcess::Run(std::string_view role, const std::vector<std::string>& args, const ChildLimits& limits) {
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (text.starts_with(std::string(kChildRoleVariable) + "=") ||
        text.starts_with(std::string(kChildLimitsVariable) + "="))
      continue;
    env_text.emplace_back(text);
  }
  env_text.push_back(std::string(kChildRoleVariable) + "=" + std::string(role));
  env_text.push_back(std::string(kChildLimitsVariable) + "=" + std::to_string(limits.file_size.value_or(-1)) + " " +
                     (limits.ignore_file_size_signal ? "1" : "0"));
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv_text = {self};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (const int rc = posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()); rc != 0) {
    ADD_FAILURE() << "posix_spawn " << self << ": " << std::strerror(rc);
    std::abort();
  }
  return ChildProcess(pid, -1);
}

std::int64_t SpawnProgram(const std::filesystem::path& program, const std::vector<std::string>& argv,
                          const ProgramOptions& options) {
  std::vector<std::string> argv_text = argv;
  std::vector<char*> args;
  for (std::string& arg : argv_text) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  if (options.env) {
    env_text = *options.env;
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry) env_text.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const auto to_file = [&](int fd, const std::filesystem::path& path) {
    if (rc == 0 && !path.empty()) {
      rc = posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
  };
  to_file(1, options.out);
  to_file(2, options.err);
  if (rc == 0 && options.err.empty() && options.err_descriptor >= 0) {
    rc = posix_spawn_file_actions_adddup2(&actions, options.err_descriptor, 2);
  }
  if (rc == 0 && !options.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  short flags = 0;
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attributes, 0);
  }
  if (options.default_sigpipe) {
    flags |= POSIX_SPAWN_SETSIGDEF;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &defaults);
  }
  if (rc == 0) rc = posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    return -1;
  }
  return pid;
}

ChildProcess ChildProcess::Spawn(const std::filesystem::path& program, const std::vector<std::string>& argv,
                                 const ProgramOptions& options) {
  const std::int64_t pid = SpawnProgram(program, argv, options);
  if (pid < 0) std::abort();
  return ChildProcess(pid, -1);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      handle_(std::exchange(other.handle_, -1)),
      reaped_(std::exchange(other.reaped_, true)) {}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || reaped_) return;
  Kill();
  (void)Wait();
}

ExitStatus ChildProcess::Wait() {
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (waited < 0 && errno == EINTR);
  reaped_ = true;
  if (waited < 0) return {};
  if (WIFSIGNALED(status)) return {.code = -1, .signal = WTERMSIG(status)};
  return {.code = WEXITSTATUS(status), .signal = 0};
}

void ChildProcess::WaitUntilEnded() {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

void ChildProcess::Kill() { kill(static_cast<pid_t>(pid_), SIGKILL); }

}  // namespace updater::testing
