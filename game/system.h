// Every OS call of the game library, behind one interface with a POSIX twin
// (system-posix.cc) and a Win32 twin (system-win32.cc) picked by the build.
// Paths and texts are UTF-8 here; the Win32 twin converts at each call.
#ifndef UPDATER_GAME_SYSTEM_H_
#define UPDATER_GAME_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/updater_game.h"

namespace updater_game {

struct Error {
  updater_game_code code = UPDATER_GAME_ERROR_SYSTEM;
  std::string message;
};

template <typename T>
using Expected = std::expected<T, Error>;
using Status = std::expected<void, Error>;

namespace system {

std::int64_t CurrentProcessId();

// This process's arguments, program first.
[[nodiscard]] Expected<std::vector<std::string>> ProcessArguments();

// Writes `bytes` to a new file in the directory of `path`, flushes it to
// disk, and moves it over `path` in one step (then flushes the directory
// where the OS can), so a reader sees the old file or the new one whole.
// The temporary name is removed on failure.
[[nodiscard]] Status WriteAtomically(const std::string& path, std::string_view bytes);

// A new directory that only this user can use, under the user's temporary
// directory.
[[nodiscard]] Expected<std::string> MakePrivateDirectory();

// How a process ended.
struct Exit {
  int code = 0;     // exit status; 128 + the signal when killed on POSIX
  int signal = 0;   // the signal that killed it, else 0
};

// The one owner of a started child process.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] with exactly `argv`: no standard streams, no inherited
  // handles. A missing program gives UPDATER_GAME_ERROR_NO_UPDATER.
  [[nodiscard]] static Expected<Process> Start(const std::vector<std::string>& argv);

  // The same, in a session of its own, keeping nothing of it: the process
  // outlives the caller.
  [[nodiscard]] static Status StartDetached(const std::vector<std::string>& argv);

  // Without waiting: how it ended, or nothing while it runs. Once it has
  // ended the result is kept and given again.
  [[nodiscard]] Expected<std::optional<Exit>> Poll();

  // Ends it at once.
  void Kill();

 private:
  // The process ID on POSIX, the process HANDLE on Windows; 0 when empty.
  std::intptr_t native_ = 0;
  std::optional<Exit> exit_;
};

}  // namespace system
}  // namespace updater_game

#endif  // UPDATER_GAME_SYSTEM_H_
