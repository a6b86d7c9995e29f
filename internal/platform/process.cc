/*
 * Starts, polls, waits for and ends child processes, leaving the system-specific work to the os
 * functions. In a Child, pid_ above 0 with exit_ empty means a process not yet seen to end, and
 * only in that state do its methods call the os layer. Poll and Wait fill exit_, after which the
 * destructor leaves the process alone. StartDetached makes no Child, so nothing here ends what it
 * starts.
 */
#include "internal/platform/process.h"

#include <utility>

#include "internal/platform/os.h"

namespace updater::platform {

void SetUpProcess() { os::SetUpProcess(); }

bool ProcessExists(std::int64_t pid) {
  // On Windows the ID is cast to a DWORD: without the upper bound, 4294967301 would be tested as
  // process 5.
  if (pid <= 0 || pid > os::kLargestProcessId) return false;
  return os::ProcessRuns(pid);
}

std::int64_t CurrentProcessId() { return os::CurrentProcessId(); }

namespace {

// An argument with a NUL in it would reach the program cut short.
Status CheckArguments(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("exec: Invalid argument");
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) return Fail("exec " + argv[0] + ": Invalid argument");
  }
  return {};
}

}  // namespace

std::expected<Child, Error> Child::Start(const std::vector<std::string>& argv, const StartOptions& options) {
  if (auto checked = CheckArguments(argv); !checked) return Fail(checked.error());
  auto started = os::StartProcess(argv, options, os::Detach::kNo);
  if (!started) return Fail(started.error());
  Child child;
  child.pid_ = started->pid;
  child.process_ = std::move(started->process);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      process_(std::move(other.process_)),
      exit_(std::exchange(other.exit_, std::nullopt)) {}

// The child held before is ended as the destructor ends it.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Takes over the old state and, at the end of this block, kills and waits for that child, once
    // the new one is in place.
    Child old(std::move(*this));
    pid_ = std::exchange(other.pid_, 0);
    process_ = std::move(other.process_);
    exit_ = std::exchange(other.exit_, std::nullopt);
  }
  return *this;
}

// Nothing the caller no longer watches runs on or lingers as a zombie.
Child::~Child() {
  if (pid_ <= 0 || exit_) return;
  // Must come before Wait, which would otherwise block until the child ended by itself.
  Kill();
  (void)Wait();
}

std::expected<std::optional<ExitStatus>, Error> Child::Poll() {
  if (exit_ || pid_ <= 0) return exit_;
  auto ended = os::WaitProcess(pid_, process_, os::Block::kNo);
  if (!ended) return Fail(ended.error());
  // Still empty while the child runs, so the next Poll asks again.
  exit_ = *ended;
  return exit_;
}

std::expected<ExitStatus, Error> Child::Wait() {
  if (!exit_ && pid_ > 0) {
    auto ended = os::WaitProcess(pid_, process_, os::Block::kYes);
    if (!ended) return Fail(ended.error());
    exit_ = *ended;
  }
  if (!exit_) return Fail("wait: no child");
  return *exit_;
}

void Child::WaitUntilEnded() {
  if (!exit_ && pid_ > 0) os::WaitProcessEnded(pid_, process_);
}

void Child::Kill() {
  if (!exit_ && pid_ > 0) os::KillProcess(pid_, process_);
}

std::int64_t Child::Release() && {
  process_ = Handle();
  // With pid_ at 0 the destructor returns early.
  return std::exchange(pid_, 0);
}

std::expected<std::int64_t, Error> StartDetached(const std::vector<std::string>& argv,
                                                 const std::filesystem::path& working_directory) {
  if (auto checked = CheckArguments(argv); !checked) return Fail(checked.error());
  auto started = os::StartProcess(argv, {.directory = working_directory}, os::Detach::kYes);
  if (!started) return Fail(started.error());
  return started->pid;
}

}  // namespace updater::platform
