/*
 * Puts a FIFO at a path and runs a thread that, once the grace time is over, briefly opens its
 * writing end again and again to release a blocked reader.
 */
#include "tests/support/pipe_in_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace updater::testing {

namespace {
constexpr auto kRescueInterval = std::chrono::milliseconds(20);
}  // namespace

PipeInPlace::PipeInPlace(std::filesystem::path path, std::chrono::milliseconds grace) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    std::perror(("mkfifo " + path_.string()).c_str());
    std::abort();
  }
  // Started last, when the pipe exists and the members the thread uses are initialised.
  rescuer_ = std::thread([this, until = std::chrono::steady_clock::now() + grace] {
    while (!stop_) {
      std::this_thread::sleep_for(kRescueInterval);
      if (std::chrono::steady_clock::now() < until) continue;
      // Succeeds only while a reader has the pipe open.
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        rescued_ = true;
        ::close(fd);
      }
    }
  });
}

PipeInPlace::~PipeInPlace() {
  // The thread sees this after its current sleep, so the join takes about 20 ms at most.
  stop_ = true;
  rescuer_.join();
}

}  // namespace updater::testing
