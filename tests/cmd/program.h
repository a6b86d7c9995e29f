// Runs a built program as a child process with a controlled environment and
// captures what it writes, for the tests of the command line.
#ifndef UPDATER_TESTS_CMD_PROGRAM_H_
#define UPDATER_TESTS_CMD_PROGRAM_H_

#include <sys/types.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace updater::testing {

struct ProgramRun {
  int exit_code = -1;  // 128 + the signal when it was killed
  std::string err;
  std::string out;
};

// A started child whose output goes through files in a scratch directory.
struct Child {
  pid_t pid = -1;
  std::filesystem::path out_path;
  std::filesystem::path err_path;
};

// Whether a started child leads a process group of its own, so that a signal
// to the group reaches every process it starts in turn (Wine runs each Windows
// process as a Linux process of the group).
enum class ProcessGroup { kInherit, kOwn };

// Starts `program` with exactly `argv` (program name first) and `env`, in
// `cwd`, with standard input from /dev/null; its standard output and error
// go to files in `scratch`.
inline Child StartProgram(const std::string& program, const std::vector<std::string>& argv,
                          const std::vector<std::string>& env, const std::filesystem::path& cwd,
                          const std::filesystem::path& scratch, ProcessGroup group = ProcessGroup::kInherit) {
  Child child{-1, scratch / "stdout.txt", scratch / "stderr.txt"};
  child.pid = static_cast<pid_t>(SpawnProgram(program, argv,
                                              {.env = env,
                                               .cwd = cwd,
                                               .out = child.out_path,
                                               .err = child.err_path,
                                               .own_process_group = group == ProcessGroup::kOwn}));
  return child;
}

// Waits for `child` to end and collects its exit code and output.
inline ProgramRun WaitProgram(const Child& child) {
  ProgramRun run;
  int status = 0;
  if (child.pid < 0 || waitpid(child.pid, &status, 0) != child.pid) {
    ADD_FAILURE() << "cannot wait for the child";
    return run;
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = ReadFile(child.out_path);
  run.err = ReadFile(child.err_path);
  return run;
}

inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::filesystem::path& cwd,
                             const std::filesystem::path& scratch) {
  return WaitProgram(StartProgram(program, argv, env, cwd, scratch));
}

}  // namespace updater::testing

#endif  // UPDATER_TESTS_CMD_PROGRAM_H_
