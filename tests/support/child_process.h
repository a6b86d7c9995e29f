#ifndef UPDATER_TESTS_SUPPORT_CHILD_PROCESS_H_
#define UPDATER_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/process.h"

namespace updater::testing {

// How a child process ended.
struct ExitStatus {
  int code = -1;   // exit code when it exited
  int signal = 0;  // the signal that killed it, else 0 (POSIX)
};

// Limits the child sets on itself before its role or body runs (POSIX only).
struct ChildLimits {
  // RLIMIT_FSIZE: a write past this size fails, or the signal kills the child.
  std::optional<std::int64_t> file_size;
  // Whether the file-size signal is ignored, so the write fails with EFBIG
  // instead of killing the child.
  bool ignore_file_size_signal = false;
};

// A part the test binary can play in a child process of its own: it gets the
// arguments given to ChildProcess::Run and returns the child's exit code.
using ChildRole = std::function<int(const std::vector<std::string>& args)>;

// Registers `role` under `name`, at namespace scope of a test file:
//   const bool kHolderRole = testing::RegisterChildRole("hold-lock", HoldLock);
bool RegisterChildRole(std::string_view name, ChildRole role);

// The environment variable that names the role a started test binary plays.
// Set it for a process the code under test starts itself (a game started by
// the platform layer); its arguments are then that process's own.
inline constexpr const char* kChildRoleVariable = "UPDATER_TEST_CHILD_ROLE";

// Called first by the test binaries' main: when this process was started to
// play a role, plays it and gives its exit code.
std::optional<int> RunChildRoleIfAsked(int argc, char** argv);

// How another program is started, by the platform layer's one process start:
// standard input is the null device, every signal at its default action.
struct ProgramOptions {
  std::optional<std::vector<std::string>> env{};  // exactly this environment; none: this process's
  std::filesystem::path cwd{};                    // empty: this process's
  std::filesystem::path out{};                    // standard output to this file, made anew; empty: this process's
  std::filesystem::path err{};                    // standard error likewise
  int err_descriptor = -1;                        // else, standard error on this descriptor of the caller (err empty)
  bool own_process_group = false;                 // the child leads a group of its own, for signals to all it starts
};

// Starts `program` with exactly `argv` (its name first), as it is. The
// child's pid, for the caller to wait for, or -1 after a test failure when it
// cannot be started.
std::int64_t SpawnProgram(const std::filesystem::path& program, const std::vector<std::string>& argv,
                          const ProgramOptions& options = {});

// A real second process, for showing what threads cannot: a lock between
// processes, a crash in the middle of a write, the memory of one prepare.
// The destructor kills and ends a child still around.
class ChildProcess {
 public:
  // This test binary started anew to play the registered `role` with `args`:
  // nothing of the test process (threads, servers, locks) is carried over.
  static ChildProcess Run(std::string_view role, const std::vector<std::string>& args = {},
                          const ChildLimits& limits = {});
  // Another program, started as SpawnProgram starts it.
  static ChildProcess Spawn(const std::filesystem::path& program, const std::vector<std::string>& argv,
                            const ProgramOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;

  std::int64_t pid() const { return child_.pid(); }

  // Waits for the child to end and reaps it: its pid may then be reused.
  ExitStatus Wait();
  // Waits for the child to end but leaves it unreaped, a zombie that still
  // holds its pid.
  void WaitUntilEnded();
  // Ends the child at once (SIGKILL, TerminateProcess).
  void Kill();

 private:
  explicit ChildProcess(platform::Child child) : child_(std::move(child)) {}

  platform::Child child_;  // ends and reaps a child still around
};

}  // namespace updater::testing

#endif  // UPDATER_TESTS_SUPPORT_CHILD_PROCESS_H_
