#include "tests/support/child_process.h"

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>

namespace updater::testing {

ChildProcess ChildProcess::Start(const std::function<int()>& body, const ChildLimits& limits) {
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed, errno " << errno;
    std::abort();
  }
  if (pid == 0) {
    if (limits.ignore_file_size_signal) std::signal(SIGXFSZ, SIG_IGN);
    if (limits.file_size) {
      const rlimit limit{static_cast<rlim_t>(*limits.file_size), static_cast<rlim_t>(*limits.file_size)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    }
    _exit(body());
  }
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, true)) {}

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
