// A named pipe where a file is expected, as a hostile or buggy program could
// leave one. POSIX only.
#ifndef UPDATER_TESTS_SUPPORT_PIPE_IN_PLACE_H_
#define UPDATER_TESTS_SUPPORT_PIPE_IN_PLACE_H_

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace updater::testing {

// Makes a FIFO at `path`. A reader that opens it and waits for a writer would
// wait for ever; so that a test showing such a reader fails instead of
// hanging, a rescuer starts after `grace` and keeps opening the pipe for
// writing without waiting and closing it again, which lets a waiting open
// return and its read see the end of the file. The destructor stops it.
class PipeInPlace {
 public:
  PipeInPlace(std::filesystem::path path, std::chrono::milliseconds grace);
  ~PipeInPlace();
  PipeInPlace(const PipeInPlace&) = delete;
  PipeInPlace& operator=(const PipeInPlace&) = delete;

  // Whether a reader was found waiting in the pipe after the grace time.
  bool rescued() const { return rescued_; }

 private:
  std::filesystem::path path_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> rescued_ = false;
  std::thread rescuer_;
};

}  // namespace updater::testing

#endif  // UPDATER_TESTS_SUPPORT_PIPE_IN_PLACE_H_
