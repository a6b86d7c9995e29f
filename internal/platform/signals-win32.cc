#include <windows.h>

#include <mutex>

#include "internal/platform/os.h"
#include "internal/platform/signals.h"

namespace updater::platform {

namespace {

// Windows runs the console handler on a thread of its own, never inside an
// interrupted one, so the handler may call the cancel function itself. The
// mutex keeps a Stop from returning while a handler still uses the listener.
std::mutex listener_mutex;
CancelFunc* active_cancel = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:  // interrupt
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {  // terminate
      std::lock_guard lock(listener_mutex);
      if (active_cancel == nullptr) return FALSE;
      (*active_cancel)();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

class ConsoleSignalListener final : public SignalListener {
 public:
  explicit ConsoleSignalListener(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~ConsoleSignalListener() override { Stop(); }

  bool Begin() {
    {
      std::lock_guard lock(listener_mutex);
      active_cancel = &cancel_;
    }
    if (::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0) {
      running_ = true;
      return true;
    }
    std::lock_guard lock(listener_mutex);
    active_cancel = nullptr;
    return false;
  }

  void Stop() override {
    if (!running_) return;
    running_ = false;
    ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    std::lock_guard lock(listener_mutex);
    active_cancel = nullptr;
  }

 private:
  CancelFunc cancel_;
  bool running_ = false;
};

}  // namespace

std::unique_ptr<SignalListener> os::ListenForSignals(CancelFunc cancel) {
  auto listener = std::make_unique<ConsoleSignalListener>(std::move(cancel));
  if (!listener->Begin()) return nullptr;
  return listener;
}

}  // namespace updater::platform
