// Prints what the store's record files cost on this machine: a durable
// atomicJSON (create, write, flush, rename, directory flush) of a status
// record and of an active record with two envelopes, readJSON of that record
// with the strict decoder, and the update lock taken and released.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/store/lock.h"
#include "internal/store/record_file.h"
#include "internal/store/records.h"

namespace {

namespace fs = std::filesystem;

void Measure(const char* label, int runs, const std::function<bool()>& step) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!step()) {
      std::printf("%s: failed\n", label);
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("%-48s runs %5d  median %9.1f us  p95 %9.1f us  max %9.1f us\n", label, runs, us[runs / 2],
              us[runs * 95 / 100], us.back());
}

}  // namespace

int main() {
  auto made = updater::platform::MakeUniqueDirectory(fs::temp_directory_path(), "store-bench-",
                                                     updater::platform::Mode::kPrivateDirectory);
  if (!made) return 1;
  const fs::path dir = *made;

  const updater::Progress progress{.State = "downloading", .Downloaded = 123456789, .Total = 987654321};
  Measure("atomicJSON status record", 200, [&] { return bool(updater::atomicJSON(dir / "status.json", progress)); });

  // Two envelopes of the largest accepted size: the biggest record the store keeps.
  const updater::record active{
      .Signed = {std::string(65536, 's')}, .Previous = {std::string(65536, 'p')}, .Pending = true};
  Measure("atomicJSON active record, 2 x 64 KiB envelopes", 200,
          [&] { return bool(updater::atomicJSON(dir / "active.json", active)); });
  Measure("readJSON active record, 2 x 64 KiB envelopes", 2000, [&] {
    updater::record back;
    return updater::readJSON(dir / "active.json", back) && back.Signed.data.size() == 65536;
  });
  const updater::record small{.Signed = {std::string(900, 's')}};
  (void)updater::atomicJSON(dir / "small.json", small);
  Measure("readJSON active record, 900-byte envelope", 2000, [&] {
    updater::record back;
    return bool(updater::readJSON(dir / "small.json", back));
  });
  Measure("acquire and release the update lock", 2000, [&] {
    auto lock = updater::acquire(dir / "update.lock");
    return lock && lock->Close();
  });

  (void)updater::platform::RemoveAll(dir);
  return 0;
}
