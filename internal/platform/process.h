#ifndef UPDATER_INTERNAL_PLATFORM_PROCESS_H_
#define UPDATER_INTERNAL_PLATFORM_PROCESS_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/handle.h"

namespace updater::platform {

// Process-wide settings, made once at start-up before any thread starts.
// POSIX: SIGPIPE is ignored, so that a write to a pipe whose reader has gone
// (standard error may be one) fails with an error instead of ending the
// process; a started game gets the default handling back (StartDetached).
void SetUpProcess();

// Whether process `pid` runs now. Never waits; a process that cannot be
// inspected, or that has ended but is not yet reaped, counts as not running.
bool ProcessExists(std::int64_t pid);

// The ID of the calling process.
std::int64_t CurrentProcessId();

// How a started process ended.
struct ExitStatus {
  int code = 0;    // its exit code; 128 + the signal when a signal ended it (POSIX)
  int signal = 0;  // the signal that ended it, else 0
};

// Where a standard stream of a started process goes.
struct Stream {
  enum class To { kNull, kCaller, kFile, kHandle };
  To to = To::kNull;
  std::filesystem::path file{};          // kFile: this file, made anew (private to the user)
  std::intptr_t handle = Handle::kNone;  // kHandle: this descriptor (POSIX) or handle (Windows) of the caller's

  static Stream Null() { return {}; }
  static Stream Caller() { return {.to = To::kCaller}; }
  static Stream File(std::filesystem::path path) { return {.to = To::kFile, .file = std::move(path)}; }
  static Stream OfHandle(std::intptr_t handle) { return {.to = To::kHandle, .handle = handle}; }
};

// How a process is started. Whatever is chosen, it gets exactly its argv (no
// path search, no shell), no other handle of the caller's, every signal at
// its default action and none blocked (POSIX). On Windows the program and the
// working directory are handed over in a form that names the same file even
// where the plain form would not (an element ending in a dot or a space, a
// path as long as MAX_PATH).
struct StartOptions {
  std::filesystem::path program{};                                     // the file to run; empty: argv[0]
  std::filesystem::path directory{};                                   // empty: the caller's
  std::optional<std::vector<std::string>> environment = std::nullopt;  // exactly these NAME=value; none: the caller's
  Stream output = Stream::Null();                                      // standard input is always the null device
  Stream error = Stream::Null();
  // Its own process group, for signals to all it starts (POSIX; a new
  // process group on Windows).
  bool own_group = false;
};

// The one owner of a started child process: its handle on Windows, and on
// POSIX the duty to reap it. The destructor ends and reaps a child that has
// not been seen to end.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts argv[0], or options.program (a path, relative to the caller's
  // working directory when not absolute), with exactly `argv`. Fails when it cannot be started
  // (missing: a "not found" error; not executable; bad format; a working
  // directory or output file that cannot be used).
  [[nodiscard]] static std::expected<Child, Error> Start(const std::vector<std::string>& argv,
                                                         const StartOptions& options = {});

  std::int64_t pid() const { return pid_; }

  // Without waiting: how it ended, or nothing while it runs. Once it has
  // ended (and is reaped) the result is kept and given again.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, Error> Poll();
  // Waits for it to end and reaps it: its ID may then be reused.
  [[nodiscard]] std::expected<ExitStatus, Error> Wait();
  // Waits for it to end without reaping it: its ID stays taken (POSIX: a
  // zombie) until Wait or the destructor.
  void WaitUntilEnded();
  // Ends it at once (SIGKILL, TerminateProcess); nothing once it has ended.
  void Kill();
  // Gives the child up unended: its ID is the caller's to wait for (POSIX),
  // and nothing here ends or reaps it.
  std::int64_t Release() &&;

 private:
  std::int64_t pid_ = 0;
  Handle process_;  // Windows: the process handle; POSIX: none
  std::optional<ExitStatus> exit_;
};

// Starts argv[0] (a full path) with exactly `argv`, in `working_directory`
// (empty: the caller's), with the caller's environment and the null device
// as standard input, output and error, in a session (Windows: a process
// group, no console) of its own, and does not wait for it. The new process
// is detached: it outlives the caller, and once it exits it never lingers as
// a live process to ProcessExists. Fails as Child::Start does.
[[nodiscard]] std::expected<std::int64_t, Error> StartDetached(const std::vector<std::string>& argv,
                                                               const std::filesystem::path& working_directory);

}  // namespace updater::platform

#endif  // UPDATER_INTERNAL_PLATFORM_PROCESS_H_
