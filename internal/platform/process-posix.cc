#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include "internal/platform/handle.h"
#include "internal/platform/os.h"
#include "internal/platform/posix.h"

namespace updater::platform {

using posix::ErrnoError;

namespace {

// What the two children of StartDetached report through the pipe. One
// record is far below PIPE_BUF, so each write arrives whole.
struct Report {
  enum Step : std::int32_t { kStarted, kFork, kSetup, kChdir, kDevNull, kExec };
  std::int32_t step;
  std::int32_t error_number;
  std::int64_t pid;  // the game's, for kStarted
};

// Async-signal-safe: used between fork and exec.
void SendReport(int fd, Report::Step step, int error_number, pid_t pid) {
  const Report report{step, error_number, pid};
  while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

// Reads one whole record; false at end of stream.
bool ReadReport(int fd, Report* report) {
  std::size_t done = 0;
  auto* bytes = reinterpret_cast<char*>(report);
  while (done < sizeof *report) {
    const ssize_t n = ::read(fd, bytes + done, sizeof *report - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The game's side, after the second fork: only async-signal-safe calls.
[[noreturn]] void RunGame(int report_fd, char* const* argv, const char* directory) {
  // The updater may block or catch signals; the game starts with defaults.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) ::signal(signal_number, SIG_DFL);
  }
  // Its own session: the game outlives the updater and its terminal's signals.
  ::setsid();
  // Our descriptors are all close-on-exec; this catches any a library opened
  // without it, so nothing of the updater (such as the update lock) leaks.
  if (const int error_number = posix::CloseOnExecFrom(3); error_number != 0) {
    SendReport(report_fd, Report::kSetup, error_number, 0);
    ::_exit(127);
  }
  if (::chdir(directory) != 0) {
    SendReport(report_fd, Report::kChdir, errno, 0);
    ::_exit(127);
  }
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) {
    SendReport(report_fd, Report::kDevNull, errno, 0);
    ::_exit(127);
  }
  for (int target = 0; target <= 2; ++target) {
    if (::dup2(null_fd, target) < 0) {
      SendReport(report_fd, Report::kDevNull, errno, 0);
      ::_exit(127);
    }
  }
  if (null_fd > 2) ::close(null_fd);
  ::execv(argv[0], argv);
  SendReport(report_fd, Report::kExec, errno, 0);
  ::_exit(127);
}

}  // namespace

namespace os {

void SetUpProcess() { ::signal(SIGPIPE, SIG_IGN); }

std::int64_t CurrentProcessId() { return ::getpid(); }

// Two forks: the middle child exits at once and is reaped here, so the game
// is adopted by init (or a subreaper) and never lingers as our zombie. A
// close-on-exec pipe carries the game's pid and any failure up to exec back
// to us; it reaches end of stream when exec succeeds.
std::expected<std::int64_t, Error> StartDetached(const std::vector<std::string>& argv,
                                                 const std::filesystem::path& working_directory) {
  if (auto ok = CheckPath("chdir", working_directory); !ok) return Fail(ok.error());

  // Everything the children need is built before fork: they may not allocate.
  std::vector<char*> arg_pointers;
  arg_pointers.reserve(argv.size() + 1);
  for (const std::string& arg : argv) arg_pointers.push_back(const_cast<char*>(arg.c_str()));
  arg_pointers.push_back(nullptr);
  const char* directory = working_directory.c_str();

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  Handle read_end(pipe_fds[0]);
  Handle write_end(pipe_fds[1]);
  const int read_fd = pipe_fds[0];
  const int write_fd = pipe_fds[1];

  const pid_t middle = ::fork();
  if (middle < 0) return Fail(ErrnoError("fork", errno));
  if (middle == 0) {
    ::close(read_fd);
    const pid_t game = posix::ForkInChild();
    if (game < 0) {
      SendReport(write_fd, Report::kFork, errno, 0);
      ::_exit(127);
    }
    if (game == 0) RunGame(write_fd, arg_pointers.data(), directory);
    SendReport(write_fd, Report::kStarted, 0, game);
    ::_exit(0);
  }

  (void)write_end.Close();
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  std::int64_t game = -1;
  std::optional<Error> failure;
  Report report;
  while (ReadReport(read_fd, &report)) {
    switch (report.step) {
      case Report::kStarted:
        game = report.pid;
        break;
      case Report::kFork:
        failure = ErrnoError("fork", report.error_number);
        break;
      case Report::kSetup:
        failure = ErrnoError("close_range", report.error_number);
        break;
      case Report::kChdir:
        failure = ErrnoError("chdir", working_directory, report.error_number);
        break;
      case Report::kDevNull:
        failure = ErrnoError("open", "/dev/null", report.error_number);
        break;
      case Report::kExec:
        failure = ErrnoError("exec", argv[0], report.error_number);
        break;
    }
  }
  if (failure) return Fail(*failure);
  if (game <= 0) return Fail("fork " + argv[0] + ": the starting process ended without a report");
  return game;
}

}  // namespace os
}  // namespace updater::platform
