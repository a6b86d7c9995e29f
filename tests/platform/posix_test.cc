// OS-only checks of the POSIX layer: locks against other processes, modes
// under any umask, process liveness and the detached game start. The test
// binary doubles as the helper processes these checks need (child roles).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/file.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace updater::platform {
namespace {

using updater::testing::ChildProcess;
using updater::testing::TempDirTest;

// The game role takes its report path from the environment because its argument list is compared
// word for word and must carry nothing extra.
constexpr const char* kReportVariable = "UPDATER_PLATFORM_TEST_REPORT";
constexpr const char* kMarkVariable = "UPDATER_PLATFORM_TEST_MARK";

// Exit codes of the "lock" role.
constexpr int kLocked = 0;
constexpr int kRefused = 1;
// Kept apart from kRefused so that a test expecting a refusal cannot pass merely because the lock
// file could not be opened.
constexpr int kOpenFailed = 2;

// The kernel ends each argument with a NUL byte, so splitting on NUL keeps spaces, quotes and
// empty arguments intact: the bytes a, NUL, NUL, b, NUL give "a", "" and "b". Nothing follows the
// last NUL, so no extra empty argument appears.
std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::string LinkTarget(const std::string& path) {
  char buffer[4096];
  // readlink adds no terminating NUL, so the string is built from the returned length. A failure
  // yields "?", which matches no expected target.
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? "?" : std::string(buffer, static_cast<std::size_t>(n));
}

// The game: writes what it was given to the report file, whole, then exits.
[[noreturn]] void PlayGame(const std::string& report) {
  // The report is gathered in memory first, so that the report file is not yet open when the
  // descriptors are listed and cannot show up among them.
  std::ostringstream out;
  for (const std::string& arg : OwnArguments()) out << "arg " << arg << '\n';
  char cwd[4096];
  out << "cwd " << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << '\n';
  const char* mark = std::getenv(kMarkVariable);
  out << "mark " << (mark ? mark : "<unset>") << '\n';
  out << "pid " << ::getpid() << '\n';
  DIR* fds = ::opendir("/proc/self/fd");
  // If the directory cannot be opened, no fd lines are written, and the comparison with the three
  // expected streams fails.
  for (const struct dirent* entry; fds && (entry = ::readdir(fds));) {
    // Skips "." and "..", and the descriptor that this listing itself holds open.
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(fds)) continue;
    out << "fd " << entry->d_name << ' ' << LinkTarget(std::string("/proc/self/fd/") + entry->d_name) << '\n';
  }
  if (fds) ::closedir(fds);
  // With a null new set, sigprocmask changes nothing and only reads the current mask. A signal
  // mask survives exec, so this shows what the starter left blocked.
  sigset_t blocked;
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  out << "sigterm-blocked " << ::sigismember(&blocked, SIGTERM) << '\n';
  // The temporary stream is flushed and closed at the end of this statement, before the rename.
  // The waiting test looks only for the final name, so once it sees the file the content is
  // complete.
  std::ofstream(report + ".tmp") << out.str();
  std::filesystem::rename(report + ".tmp", report);
  ::_exit(0);
}

// Roles: "lock PATH" tries the lock once and exits with kLocked or kRefused;
// "hold PATH HELD" takes it, creates the file HELD and waits to be killed;
// "game" is the started game, which reports to the file kReportVariable names.
const bool kLockRole = testing::RegisterChildRole("lock", [](const std::vector<std::string>& args) {
  auto file = File::OpenOrCreate(args.at(0), Mode::kPrivateRecord);
  if (!file) return kOpenFailed;
  // Any failure of TryLock counts as kRefused, not just a lock held elsewhere. The lock goes away
  // with this process, so a caller that has waited for the exit can try again at once.
  return file->TryLock() ? kLocked : kRefused;
});
const bool kHoldRole = testing::RegisterChildRole("hold", [](const std::vector<std::string>& args) {
  auto file = File::OpenOrCreate(args.at(0), Mode::kPrivateRecord);
  if (!file) return kOpenFailed;
  if (!file->TryLock()) return kRefused;
  // Created only after the lock is taken, so a test that sees this file knows the lock is held.
  std::ofstream(args.at(1)).flush();
  // pause returns after a handled signal, hence the loop: the lock must stay held until the
  // process dies.
  for (;;) ::pause();
});
// The return type is spelled out because PlayGame never returns and the body has no return
// statement to deduce int from.
const bool kGameRole = testing::RegisterChildRole("game", [](const std::vector<std::string>&) -> int {
  const char* report = std::getenv(kReportVariable);
  PlayGame(report != nullptr ? report : "");
});

// Resolves the link here, since /proc/self names a different process depending on who reads it.
std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Returns the exit code of the lock role. Having waited for the exit, the caller knows that the
// attempt is over and that the child holds nothing any more.
int LockInAnotherProcess(const std::filesystem::path& path) {
  return ChildProcess::Run("lock", {path.string()}).Wait().code;
}

template <typename Predicate>
bool Eventually(Predicate predicate) {
  return testing::WaitFor(predicate);
}

using LockTest = TempDirTest;

// The lock must belong to the open file and not to the process. Classic fcntl record locks would
// grant the second request here, because one process never conflicts with itself.
TEST_F(LockTest, ASecondOpenInTheSameProcessIsRefused) {
  const auto path = dir() / "update.lock";
  auto first = File::OpenOrCreate(path, Mode::kPrivateRecord);
  auto second = File::OpenOrCreate(path, Mode::kPrivateRecord);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->TryLock());
  auto refused = second->TryLock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "lock " + path.string() + ": Resource temporarily unavailable");
  ASSERT_TRUE(first->Close());
  // The second handle was opened before the first was closed and has been refused once; it gets
  // the lock without being reopened.
  EXPECT_TRUE(second->TryLock());
}

TEST_F(LockTest, AnotherProcessIsRefusedWhileHeldAndGrantedAfterClose) {
  const auto path = dir() / "update.lock";
  auto held = File::OpenOrCreate(path, Mode::kPrivateRecord);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->TryLock());
  EXPECT_EQ(LockInAnotherProcess(path), kRefused);
  ASSERT_TRUE(held->Close());
  EXPECT_EQ(LockInAnotherProcess(path), kLocked);
}

TEST_F(LockTest, TheLockEndsWhenItsProcessDies) {
  const auto path = dir() / "update.lock";
  const auto held = dir() / "held";
  auto holder = ChildProcess::Run("hold", {path.string(), held.string()});
  // Without this wait, the attempt below could run before the child has taken the lock, and would
  // then be granted.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(held); }));

  auto mine = File::OpenOrCreate(path, Mode::kPrivateRecord);
  ASSERT_TRUE(mine);
  EXPECT_FALSE(mine->TryLock());
  // The exit is awaited before the next attempt, because the lock is released only when the dying
  // process's descriptors are closed.
  holder.Kill();
  (void)holder.Wait();
  EXPECT_TRUE(mine->TryLock());
}

using UmaskTest = TempDirTest;

// Links are not followed. On failure the result is 07777, which none of the expected modes equals,
// so a missing file fails the comparison.
unsigned ModeOf(const std::filesystem::path& path) {
  auto info = Stat(path, FollowLinks::kNo);
  return info ? info->mode : 07777;
}

TEST_F(UmaskTest, NewFilesAndDirectoriesGetExactlyTheirModesWhateverTheUmask) {
  // The mask 0077 would cut a requested 0644 down to 0600 and 0755 to 0700, 0 would let a mode
  // that is too wide through, and 0022 is the usual setting that hides both mistakes.
  for (mode_t mask : {0077, 0, 0022}) {
    SCOPED_TRACE(mask);
    // The name is the mask in decimal, so 0077 becomes "63" and 0022 becomes "18". Each round gets
    // its own directory and all its files are new.
    const auto base = dir() / std::to_string(mask);
    ASSERT_TRUE(MakeDirectory(base, Mode::kPrivateDirectory));
    // The umask belongs to the whole process. It is restored before the assertion on the result,
    // since a failed ASSERT returns at once and would leave the mask set for later tests.
    const mode_t saved = ::umask(mask);
    const bool made = File::CreateExclusive(base / "exclusive", Mode::kReleaseFile) &&
                      File::CreateTruncate(base / "truncated", Mode::kExecutableReleaseFile) &&
                      File::OpenOrCreate(base / "lock", Mode::kPrivateRecord) &&
                      MakeDirectory(base / "single", Mode::kReleaseDirectory) &&
                      MakeDirectories(base / "deep" / "er", Mode::kPrivateDirectory) &&
                      MakeUniqueDirectory(base, "unique-", Mode::kPrivateDirectory);
    ::umask(saved);
    ASSERT_TRUE(made);

    EXPECT_EQ(ModeOf(base / "exclusive"), 0644u);
    EXPECT_EQ(ModeOf(base / "truncated"), 0755u);
    EXPECT_EQ(ModeOf(base / "lock"), 0600u);
    EXPECT_EQ(ModeOf(base / "single"), 0755u);
    // The parent created on the way must have the requested mode too, not just the last directory.
    EXPECT_EQ(ModeOf(base / "deep"), 0700u);
    EXPECT_EQ(ModeOf(base / "deep" / "er"), 0700u);
    // The call completes the name after the prefix, so the directory is found by listing.
    for (const auto& entry : ListDirectory(base).entries) {
      if (entry.name.starts_with("unique-")) {
        EXPECT_EQ(ModeOf(base / entry.name), 0700u);
      }
    }
  }
}

TEST_F(UmaskTest, CreateTruncateAndSetModeKeepOrSetTheModeOfAnExistingFile) {
  const auto path = dir() / "status";
  ASSERT_TRUE(File::CreateExclusive(path, Mode::kPrivateRecord));
  // Changing the mode needs ownership of the file, not write access, so a handle opened for
  // reading is enough.
  ASSERT_TRUE(File::OpenRead(path)->SetMode(Mode::kReleaseFile));
  EXPECT_EQ(ModeOf(path), 0644u);
  // The requested 0600 applies only to a file that is created; this one exists with 0644 and keeps
  // it.
  ASSERT_TRUE(File::CreateTruncate(path, Mode::kPrivateRecord));
  EXPECT_EQ(ModeOf(path), 0644u);
}

TEST(ProcessExistsTest, TheCallingProcessRuns) {
  EXPECT_TRUE(ProcessExists(CurrentProcessId()));
  EXPECT_EQ(CurrentProcessId(), ::getpid());
}

TEST(ProcessExistsTest, NonPositiveAndOutOfRangeIdsDoNotRun) {
  // For kill, 0 means the caller's own process group and -1 every process it may signal, so
  // passing them on would report a running process. The low 32 bits of 1 << 40 are all zero, so
  // narrowing it to a 32-bit pid would also give 0.
  for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40, -(std::int64_t{1} << 40)}) {
    EXPECT_FALSE(ProcessExists(pid)) << pid;
  }
}

const bool kExitRole = testing::RegisterChildRole("exit", [](const std::vector<std::string>&) { return 0; });
const bool kSleepRole = testing::RegisterChildRole("sleep", [](const std::vector<std::string>&) -> int {
  for (;;) ::pause();
});

TEST(ProcessExistsTest, AChildThatExitedDoesNotRunBeforeOrAfterItIsReaped) {
  auto child = ChildProcess::Run("exit");
  // Wait for the exit but leave the zombie in place.
  child.WaitUntilEnded();
  // Signal 0 still reaches a zombie, so a plain kill probe would say that it runs.
  EXPECT_FALSE(ProcessExists(child.pid())) << "a zombie counts as running";
  EXPECT_EQ(child.Wait().code, 0);
  EXPECT_FALSE(ProcessExists(child.pid()));
}

TEST(ProcessExistsTest, ASleepingOrStoppedChildRuns) {
  auto child = ChildProcess::Run("sleep");
  const auto pid = static_cast<pid_t>(child.pid());
  EXPECT_TRUE(ProcessExists(pid));
  ::kill(pid, SIGSTOP);
  int status = 0;
  // SIGSTOP takes effect asynchronously. WUNTRACED makes waitpid return once the child has
  // stopped, and the child is not reaped by this.
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_TRUE(ProcessExists(pid));
}

// Reads the report the game wrote: one "key value" pair per line, in order.
std::vector<std::pair<std::string, std::string>> ReadReport(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::pair<std::string, std::string>> lines;
  for (std::string line; std::getline(in, line);) {
    // Splits at the first space only: "fd 0 /dev/null" gives the key "fd" and the value "0
    // /dev/null", and an empty argument, written as "arg ", gives an empty value.
    const auto space = line.find(' ');
    lines.emplace_back(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
  }
  return lines;
}

std::vector<std::string> Values(const std::vector<std::pair<std::string, std::string>>& report,
                                const std::string& key) {
  std::vector<std::string> values;
  for (const auto& [k, v] : report) {
    if (k == key) values.push_back(v);
  }
  return values;
}

class StartDetachedTest : public TempDirTest {
 protected:
  // The tests set these variables in the test process itself, and children started later would
  // inherit them and could take on the game role. TearDown also runs after a failed ASSERT.
  void TearDown() override {
    ::unsetenv(testing::kChildRoleVariable);
    ::unsetenv(kReportVariable);
    ::unsetenv(kMarkVariable);
  }
};

TEST_F(StartDetachedTest, TheGameGetsExactArgumentsDirectoryEnvironmentAndNullStreamsOnly) {
  const auto report = dir() / "report";
  const auto work = dir() / "version dir";
  ASSERT_TRUE(MakeDirectory(work, Mode::kReleaseDirectory));
  // The environment selects the role, which leaves the arguments free to be compared exactly.
  ASSERT_EQ(::setenv(testing::kChildRoleVariable, "game", 1), 0);
  ASSERT_EQ(::setenv(kReportVariable, report.c_str(), 1), 0);
  ASSERT_EQ(::setenv(kMarkVariable, "inherited", 1), 0);
  // Open descriptors of the updater that must not reach the game: the held
  // update lock, and one opened without close-on-exec behind our back.
  auto lock = File::OpenOrCreate(dir() / "update.lock", Mode::kPrivateRecord);
  ASSERT_TRUE(lock && lock->TryLock());
  // Opened without O_CLOEXEC, so it would survive exec unless the start closes it explicitly.
  const int stray = ::open(dir().c_str(), O_RDONLY);
  ASSERT_GE(stray, 0);

  // Joining and splitting the arguments again, or passing them through a shell, would break the
  // spaces, quotes, empty string, "$HOME;*" or the two-byte UTF-8 letter.
  const std::vector<std::string> argv = {
      SelfPath(), "--", "--managed-release=7", "with space", "\"quoted\" 'both'", "", "$HOME;*", "\xc3\xa9"};
  auto pid = StartDetached(argv, work);
  ::close(stray);
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(report); }));

  const auto lines = ReadReport(report);
  EXPECT_EQ(Values(lines, "arg"), argv);
  EXPECT_EQ(Values(lines, "cwd"), std::vector<std::string>{work.string()});
  EXPECT_EQ(Values(lines, "mark"), std::vector<std::string>{"inherited"});
  // The returned id must be that of the game itself, not of a process in between.
  EXPECT_EQ(Values(lines, "pid"), std::vector<std::string>{std::to_string(*pid)});
  EXPECT_EQ(Values(lines, "fd"), (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  EXPECT_EQ(Values(lines, "sigterm-blocked"), std::vector<std::string>{"0"});
  // The game exited; it is no zombie of ours and does not run.
  EXPECT_TRUE(Eventually([&] { return !ProcessExists(*pid); }));
}

TEST_F(StartDetachedTest, AGameThatCannotStartGivesTheReason) {
  const auto missing = dir() / "missing-game";
  const auto not_executable = dir() / "plain-file";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  ::chmod(not_executable.c_str(), 0644);
  const auto bad_format = dir() / "garbage";
  // The literal is split because a hex escape takes in every hex digit that follows: the E of ELF
  // would otherwise become part of the escape.
  std::ofstream(bad_format) << "\x7f"
                               "ELF this is no program";
  ::chmod(bad_format.c_str(), 0755);
  // A program that can run, so that in its case only the change of directory can fail.
  const auto good = std::filesystem::path("/bin/true");

  struct Case {
    std::filesystem::path program;
    std::filesystem::path directory;
    std::string message;
  };
  const Case cases[] = {
      {missing, dir(), "exec " + missing.string() + ": No such file or directory"},
      {not_executable, dir(), "exec " + not_executable.string() + ": Permission denied"},
      {bad_format, dir(), "exec " + bad_format.string() + ": Exec format error"},
      {dir(), dir(), "exec " + dir().string() + ": Permission denied"},
      {good, dir() / "no-dir", "chdir " + (dir() / "no-dir").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    // The failure of exec or chdir must come back from this call itself; nobody watches a detached
    // game afterwards.
    auto pid = StartDetached({c.program.string()}, c.directory);
    ASSERT_FALSE(pid) << c.program;
    EXPECT_EQ(pid.error().message(), c.message);
  }
  auto empty = StartDetached({}, dir());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "exec: Invalid argument");
}

TEST_F(StartDetachedTest, NoPathSearchAndNoShell) {
  // A bare name is not looked up in PATH, and shell syntax is not interpreted.
  auto bare = StartDetached({"true"}, dir());
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "exec true: No such file or directory");
  const auto marker = dir() / "shell-ran";
  // The whole string is one program path, and no file has that name. A shell would have split it
  // at the semicolon and created the marker.
  auto shell = StartDetached({"/bin/true; touch " + marker.string()}, dir());
  EXPECT_FALSE(shell);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

using ChildTest = TempDirTest;

// A watched child gets exactly the environment given, its working directory
// and its output in a file made anew; Wait gives its exit code.
TEST_F(ChildTest, AWatchedChildGetsExactlyWhatItIsGivenAndWaitGivesItsExit) {
  const auto out = dir() / "out";
  std::ofstream(out) << "an older and longer content that must go";
  // pwd prints the path with links resolved, as PWD is not in the given environment, so the
  // expected path is resolved as well.
  const auto work = std::filesystem::canonical(dir());
  auto child = Child::Start(
      {"/bin/sh", "-c", "echo \"$MARK|$HOME\"; pwd; exit 7"},
      {.directory = work, .environment = std::vector<std::string>{"MARK=given"}, .output = Stream::File(out)});
  ASSERT_TRUE(child) << child.error().message();
  auto ended = child->Wait();
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(ended->code, 7);
  EXPECT_EQ(ended->signal, 0);
  // HOME prints as empty because the given environment replaces the inherited one. Leftover old
  // text would show that the file was not truncated.
  EXPECT_EQ(testing::ReadFile(out), "given|\n" + work.string() + "\n");
}

// Poll never waits; a killed child tells its signal, again on every later call.
TEST_F(ChildTest, PollDoesNotWaitAndAKilledChildTellsItsSignal) {
  auto child = Child::Start({"/bin/sleep", "1000"}, {.own_group = true});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(::getpgid(static_cast<pid_t>(child->pid())), child->pid()) << "it leads a process group of its own";
  auto running = child->Poll();
  ASSERT_TRUE(running);
  // The outer result says that the poll worked; the inner one is empty while the child still runs.
  EXPECT_FALSE(*running);
  child->Kill();
  auto ended = child->Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  // Follows the shell convention for death by signal: 128 + 9 = 137.
  EXPECT_EQ(ended->code, 128 + SIGKILL);
  // A process can be reaped only once, so this answer has to come from the remembered result.
  auto again = child->Poll();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->signal, SIGKILL);
}

// The game library tells a missing updater by the error's kind.
TEST_F(ChildTest, AMissingProgramIsNotFound) {
  const auto missing = dir() / "missing";
  auto child = Child::Start({missing.string()});
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().not_found());
  EXPECT_EQ(child.error().message(), "exec " + missing.string() + ": No such file or directory");
}

}  // namespace
}  // namespace updater::platform
