#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/handle.h"
#include "internal/platform/os.h"
#include "internal/platform/path.h"
#include "internal/platform/posix.h"

namespace updater::platform {

using posix::ErrnoError;

namespace {

// What the children of StartProcess report through the pipe. One record is
// far below PIPE_BUF, so each write arrives whole.
struct Report {
  enum Step : std::int32_t { kStarted, kFork, kSetup, kGroup, kChdir, kDevNull, kOutput, kError, kExec };
  std::int32_t step;
  std::int32_t error_number;
  std::int64_t pid;  // the started process's, for kStarted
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

// Where one standard stream goes, in the terms the child can use without
// allocating: a path to open, a descriptor to take, or nothing to change.
struct Target {
  const char* path = nullptr;
  int flags = 0;
  int fd = -1;
};

Target TargetOf(const Stream& stream) {
  switch (stream.to) {
    case Stream::To::kNull:
      return {.path = "/dev/null", .flags = O_WRONLY};
    case Stream::To::kFile:
      return {.path = stream.file.c_str(), .flags = O_WRONLY | O_CREAT | O_TRUNC};
    case Stream::To::kHandle:
      return {.fd = static_cast<int>(stream.handle)};
    case Stream::To::kCaller:
      break;
  }
  return {};
}

// Everything the started process's side needs, built before fork: it may not allocate.
struct Plan {
  const char* program;
  char* const* argv;
  char* const* environment;  // null: the caller's
  const char* directory;     // null: the caller's
  Target streams[3];         // standard input, output, error
  bool own_session;
  bool own_group;
};

// Puts `target` on descriptor `number`; 0 or the errno. Async-signal-safe.
int Place(const Target& target, int number) {
  int fd = target.fd;
  if (target.path != nullptr) {
    fd = ::open(target.path, target.flags | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
  }
  if (fd < 0) return 0;
  // dup2 onto itself would keep the close-on-exec flag.
  if (fd == number) return ::fcntl(fd, F_SETFD, 0) == 0 ? 0 : errno;
  const int placed = ::dup2(fd, number);
  const int error_number = errno;
  if (target.path != nullptr) ::close(fd);
  return placed < 0 ? error_number : 0;
}

// Reports why the start failed and ends the child. Async-signal-safe.
[[noreturn]] void Abandon(int report_fd, Report::Step step, int error_number) {
  SendReport(report_fd, step, error_number, 0);
  ::_exit(127);
}

// The started process's side, after fork: only async-signal-safe calls.
[[noreturn]] void RunChild(int report_fd, const Plan& plan) {
  // The caller may block or catch signals; the program starts with defaults.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) ::signal(signal_number, SIG_DFL);
  }
  if (plan.own_session && ::setsid() < 0) Abandon(report_fd, Report::kGroup, errno);
  if (plan.own_group && ::setpgid(0, 0) != 0) Abandon(report_fd, Report::kGroup, errno);
  // Our descriptors are all close-on-exec; this catches any a library opened
  // without it, so nothing of the caller (such as the update lock) leaks.
  if (const int error_number = posix::CloseOnExecFrom(3); error_number != 0)
    Abandon(report_fd, Report::kSetup, error_number);
  // The streams first: a relative output path names a file where the caller is.
  constexpr Report::Step kSteps[3] = {Report::kDevNull, Report::kOutput, Report::kError};
  for (int number = 0; number < 3; ++number) {
    if (const int error_number = Place(plan.streams[number], number); error_number != 0) {
      Abandon(report_fd, kSteps[number], error_number);
    }
  }
  if (plan.directory != nullptr && ::chdir(plan.directory) != 0) Abandon(report_fd, Report::kChdir, errno);
  if (plan.environment != nullptr) {
    ::execve(plan.program, plan.argv, plan.environment);
  } else {
    ::execv(plan.program, plan.argv);
  }
  Abandon(report_fd, Report::kExec, errno);
}

// A null-terminated vector of pointers into `strings`.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

namespace os {

void SetUpProcess() { ::signal(SIGPIPE, SIG_IGN); }

std::int64_t CurrentProcessId() { return ::getpid(); }

// One fork, or two when detached: then the middle child exits at once and
// is reaped here, so the process is adopted by init (or a subreaper) and
// never lingers as our zombie. A close-on-exec pipe carries the process's ID
// (when detached) and any failure up to exec back to us; it reaches end of
// stream when exec succeeds.
std::expected<Started, Error> StartProcess(const std::vector<std::string>& argv, const StartOptions& options,
                                           Detach detach) {
  const bool detached = detach == Detach::kYes;
  if (auto ok = CheckPath("exec", options.program); !ok) return Fail(ok.error());
  if (auto ok = CheckPath("chdir", options.directory); !ok) return Fail(ok.error());
  for (const Stream* stream : {&options.output, &options.error}) {
    if (auto ok = CheckPath("open", stream->file); !ok) return Fail(ok.error());
  }
  const std::vector<char*> arg_pointers = Pointers(argv);
  std::vector<char*> environment_pointers;
  if (options.environment) environment_pointers = Pointers(*options.environment);
  const Plan plan{
      .program = options.program.empty() ? argv[0].c_str() : options.program.c_str(),
      .argv = arg_pointers.data(),
      .environment = options.environment ? environment_pointers.data() : nullptr,
      .directory = options.directory.empty() ? nullptr : options.directory.c_str(),
      .streams = {{.path = "/dev/null", .flags = O_RDONLY}, TargetOf(options.output), TargetOf(options.error)},
      .own_session = detached,
      .own_group = options.own_group && !detached,
  };

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  Handle read_end(pipe_fds[0]);
  Handle write_end(pipe_fds[1]);
  const int read_fd = pipe_fds[0];
  const int write_fd = pipe_fds[1];

  const pid_t child = posix::ForkInChild();
  if (child < 0) return Fail(ErrnoError("fork", errno));
  if (child == 0) {
    // Nothing of the caller outlives this point but what the program is
    // given: the caller may be killed while a start runs on (a copy of the
    // update lock held here would turn the next updater away), and a child
    // that is slow to end would hold it too.
    const int keep[] = {write_fd, plan.streams[1].fd, plan.streams[2].fd};
    posix::CloseAllBut(keep, 3);
    if (!detached) RunChild(write_fd, plan);
    const pid_t started = posix::ForkInChild();
    if (started < 0) Abandon(write_fd, Report::kFork, errno);
    if (started == 0) RunChild(write_fd, plan);
    SendReport(write_fd, Report::kStarted, 0, started);
    ::_exit(0);
  }

  (void)write_end.Close();
  std::int64_t pid = detached ? -1 : child;
  std::optional<Error> failure;
  Report report;
  while (ReadReport(read_fd, &report)) {
    const int number = report.error_number;
    switch (report.step) {
      case Report::kStarted:
        pid = report.pid;
        break;
      case Report::kFork:
        failure = ErrnoError("fork", number);
        break;
      case Report::kSetup:
        failure = ErrnoError("close_range", number);
        break;
      case Report::kGroup:
        failure = ErrnoError(detached ? "setsid" : "setpgid", number);
        break;
      case Report::kChdir:
        failure = ErrnoError("chdir", options.directory, number);
        break;
      case Report::kDevNull:
        failure = ErrnoError("open", "/dev/null", number);
        break;
      case Report::kOutput:
      case Report::kError: {
        const Stream& stream = report.step == Report::kOutput ? options.output : options.error;
        if (stream.to == Stream::To::kHandle) {
          failure = ErrnoError("dup2", number);
        } else if (stream.to == Stream::To::kFile) {
          failure = ErrnoError("open", stream.file, number);
        } else {
          failure = ErrnoError("open", "/dev/null", number);
        }
        break;
      }
      case Report::kExec:
        failure = ErrnoError("exec", options.program.empty() ? PathFromText(argv[0]) : options.program, number);
        break;
    }
  }
  // The middle child, or a child that failed before exec, is reaped now.
  if (detached || failure) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (failure) return Fail(*failure);
  if (pid <= 0) return Fail("fork " + argv[0] + ": the starting process ended without a report");
  return Started{.pid = pid, .process = Handle()};
}

std::expected<std::optional<ExitStatus>, Error> WaitProcess(std::int64_t pid, const Handle&, Block block) {
  int status = 0;
  pid_t ended = 0;
  do {
    ended = ::waitpid(static_cast<pid_t>(pid), &status, block == Block::kYes ? 0 : WNOHANG);
  } while (ended < 0 && errno == EINTR);
  // A caller that ignores SIGCHLD has its children reaped by the system: the
  // child has ended, with a status nobody can know.
  if (ended < 0 && errno == ECHILD) return ExitStatus{.code = -1};
  if (ended < 0) return Fail(ErrnoError("waitpid", errno));
  if (ended == 0) return std::nullopt;
  if (WIFSIGNALED(status)) return ExitStatus{.code = 128 + WTERMSIG(status), .signal = WTERMSIG(status)};
  return ExitStatus{.code = WEXITSTATUS(status)};
}

void WaitProcessEnded(std::int64_t pid, const Handle&) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

void KillProcess(std::int64_t pid, const Handle&) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

}  // namespace os
}  // namespace updater::platform
