#ifndef UPDATER_TESTS_SUPPORT_CHILD_PROCESS_H_
#define UPDATER_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <cstdint>
#include <functional>
#include <optional>

namespace updater::testing {

// How a child process ended.
struct ExitStatus {
  int code = -1;   // exit code when it exited
  int signal = 0;  // the signal that killed it, else 0
};

// Limits the child sets on itself before `body` runs.
struct ChildLimits {
  // RLIMIT_FSIZE: a write past this size fails, or the signal kills the child.
  std::optional<std::int64_t> file_size;
  // Whether the file-size signal is ignored, so the write fails with EFBIG
  // instead of killing the child.
  bool ignore_file_size_signal = false;
};

// A real second process: the test process forked, running `body` and exiting
// with its result without running the parent's exit handlers. For showing
// what threads cannot, such as a lock between processes, or a crash in the
// middle of a write. The destructor kills and reaps a child still around.
class ChildProcess {
 public:
  static ChildProcess Start(const std::function<int()>& body, const ChildLimits& limits = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  std::int64_t pid() const { return pid_; }

  // Waits for the child to end and reaps it: its pid may then be reused.
  ExitStatus Wait();
  // Waits for the child to end but leaves it unreaped, a zombie that still
  // holds its pid.
  void WaitUntilEnded();
  // Sends SIGKILL.
  void Kill();

 private:
  explicit ChildProcess(std::int64_t pid) : pid_(pid) {}

  std::int64_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace updater::testing

#endif  // UPDATER_TESTS_SUPPORT_CHILD_PROCESS_H_
