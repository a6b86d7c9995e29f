#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "internal/platform/os.h"
#include "internal/platform/signals.h"

namespace updater::platform {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
constexpr char kStopByte = 0;

// The handler only writes the signal number into a pipe; a normal thread
// reads it and calls the cancel function, which takes locks and so may not
// run inside a handler. The pipe lives as long as the process: a handler
// that runs late never writes to a closed (or reused) descriptor.
std::atomic<int> pipe_write_fd{-1};
int pipe_read_fd = -1;
std::mutex pipe_mutex;

void OnSignal(int signal_number) {
  const int saved = errno;
  const char byte = static_cast<char>(signal_number);
  (void)::write(pipe_write_fd.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

// Creates the process's signal pipe on first use; false when it cannot.
bool EnsurePipe() {
  std::lock_guard lock(pipe_mutex);
  if (pipe_read_fd >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // The handler must never block on a full pipe; one byte per burst is enough.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  pipe_read_fd = fds[0];
  pipe_write_fd.store(fds[1]);
  return true;
}

// Drops bytes left by signals that came in while no listener ran.
void DrainPipe() {
  const int flags = ::fcntl(pipe_read_fd, F_GETFL);
  ::fcntl(pipe_read_fd, F_SETFL, flags | O_NONBLOCK);
  char buffer[64];
  while (::read(pipe_read_fd, buffer, sizeof buffer) > 0) {
  }
  ::fcntl(pipe_read_fd, F_SETFL, flags);
}

void SetDisposition(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : kSignals) ::sigaction(signal_number, &action, nullptr);
}

// Listens on the process's signal pipe. Only one listener runs at a time.
class PosixSignalListener final : public SignalListener {
 public:
  explicit PosixSignalListener(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~PosixSignalListener() override { Stop(); }

  bool Begin() {
    if (!EnsurePipe()) return false;
    DrainPipe();
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (...) {
      return false;  // no thread: signals keep their default effect
    }
    SetDisposition(OnSignal);
    return true;
  }

  void Stop() override {
    if (!thread_.joinable()) return;
    SetDisposition(SIG_DFL);
    const char stop = kStopByte;
    // The write end does not block; while a burst of signals fills the pipe,
    // the listener empties it, so trying again ends.
    while (::write(pipe_write_fd.load(), &stop, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
      std::this_thread::yield();
    }
    thread_.join();
  }

 private:
  void Run() {
    for (;;) {
      char byte;
      const ssize_t n = ::read(pipe_read_fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == kStopByte) return;
      cancel_();
    }
  }

  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SignalListener> os::ListenForSignals(CancelFunc cancel) {
  auto listener = std::make_unique<PosixSignalListener>(std::move(cancel));
  if (!listener->Begin()) return nullptr;
  return listener;
}

}  // namespace updater::platform
