// Writes many small files, a hundred to a directory, the way extract() does
// (exclusive create, write, hand to BatchSync), and finishes the batch, with
// the platform's method: one volume flush on Linux, each file flushed beside
// the writer on Windows. Prints the wall time of each run and the median.
// Built on Linux with the other benchmarks; for Windows, cross-build it with
// the platform sources and run it under Wine (see the durability note).
//
//   batch_sync_bench DIR [FILES] [BYTES] [RUNS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/file.h"
#include "internal/platform/fs.h"
#include "internal/platform/path.h"

namespace {

namespace fs = std::filesystem;
namespace platform = updater::platform;
using updater::Fail;
using updater::Status;

using Clock = std::chrono::steady_clock;

// One batch into `target`; false after printing the error.
bool Run(const fs::path& target, int files, std::size_t bytes) {
  platform::BatchSync sync(target);
  const std::string data(bytes, 'x');
  for (int i = 0; i < files; ++i) {
    const fs::path folder = target / platform::PathFromText(std::to_string(i / 100));
    if (i % 100 == 0) {
      if (auto made = platform::MakeDirectories(folder, platform::Mode::kReleaseDirectory); !made) {
        std::fprintf(stderr, "%s\n", made.error().message().c_str());
        return false;
      }
    }
    auto file = platform::File::CreateExclusive(folder / platform::PathFromText(std::to_string(i)),
                                                platform::Mode::kReleaseFile);
    Status written = file ? file->Write(std::as_bytes(std::span(data))) : Status(Fail(file.error()));
    if (written) written = sync.Written(std::move(*file));
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().message().c_str());
      return false;
    }
  }
  if (auto finished = sync.Finish(); !finished) {
    std::fprintf(stderr, "%s\n", finished.error().message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: batch_sync_bench DIR [FILES] [BYTES] [RUNS]\n");
    return 2;
  }
  const fs::path dir = platform::PathFromText(argv[1]);
  const int files = argc > 2 ? std::atoi(argv[2]) : 30000;
  const auto bytes = static_cast<std::size_t>(argc > 3 ? std::atoll(argv[3]) : 20);
  const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    const fs::path target = dir / ("run-" + std::to_string(run));
    (void)platform::RemoveAll(target);
    const auto start = Clock::now();
    if (!Run(target, files, bytes)) return 1;
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    std::printf("run %d: %d files of %zu bytes in %.2f s\n", run + 1, files, bytes, seconds.back());
    (void)platform::RemoveAll(target);
  }
  std::ranges::sort(seconds);
  std::printf("median: %.2f s\n", seconds[seconds.size() / 2]);
  return 0;
}
