// Prints how long the updater program takes from start to exit for the runs
// that end before any network work: a help request, and an unknown action
// (flags, key set, root creation, signal listening, cancel watcher).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/cmd/program.h"

namespace {

using updater::testing::RunProgram;
using updater::testing::TempDir;

void Measure(const char* label, const std::vector<std::string>& argv, int expected_exit) {
  constexpr int kRuns = 200;
  TempDir dir;
  const std::vector<std::string> env{"XDG_CONFIG_HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"};
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto run = RunProgram(UPDATER_BINARY_DIR "/updater", argv, env, dir.path(), dir.path());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (run.exit_code != expected_exit) {
      std::printf("%s: unexpected exit code %d\n", label, run.exit_code);
      return;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-36s runs %d  median %.2f ms  p95 %.2f ms  max %.2f ms\n", label, kRuns, ms[kRuns / 2],
              ms[kRuns * 95 / 100], ms.back());
}

}  // namespace

int main() {
  Measure("help request (-h)", {"updater", "-h"}, 0);
  Measure("unknown action with -status -retry", {"updater", "-status", "s.json", "-retry", "-action", "none"}, 2);
  return 0;
}
