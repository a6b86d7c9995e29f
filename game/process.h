// The game library's errors, and what is really its own of the OS: starting
// the updater and watching it as a child process, with a POSIX twin
// (process-posix.cc) and a Win32 twin (process-win32.cc) picked by the build
// beside what is the same on both (process.cc).
// Every other OS call goes through the platform layer (internal/platform).
#ifndef UPDATER_GAME_PROCESS_H_
#define UPDATER_GAME_PROCESS_H_

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "game/updater_game.h"
#include "internal/base/error.h"

namespace updater_game {

struct Error {
  updater_game_code code = UPDATER_GAME_ERROR_SYSTEM;
  std::string message;
};

template <typename T>
using Expected = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A failed call of the platform layer, whose message names the call, the
// path and the system's text.
inline Error SystemError(const updater::Error& error) { return {UPDATER_GAME_ERROR_SYSTEM, error.message()}; }

// How a process ended.
struct Exit {
  int code = 0;    // exit status; 128 + the signal when killed on POSIX
  int signal = 0;  // the signal that killed it, else 0
};

// The one owner of a started child process.
class Process {
 public:
  Process();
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
  struct Native;  // the process ID on POSIX, the process handle on Windows
  // Defined beside Native, so that what is the same on every OS (process.cc)
  // can move a Process without knowing what Native holds.
  struct NativeDeleter {
    void operator()(Native* native) const;
  };
  std::unique_ptr<Native, NativeDeleter> native_;
  std::optional<Exit> exit_;
};

}  // namespace updater_game

#endif  // UPDATER_GAME_PROCESS_H_
