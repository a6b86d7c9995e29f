// Prepare of a release over local HTTPS, by the Linux updater and by
// updater.exe under Wine, each from an empty installation: download, SHA-256,
// unpacking and installation. By default a 64 MiB pack of incompressible
// data; --pack sets its size and --files adds that many small files (a
// many-entry release). Prints the wall time of each run, the medians and
// their ratio.
//
// Usage: wine_prepare_bench [RUNS] [--pack BYTES] [--files N]   (the Windows
// build is the one this build was configured with, UPDATER_WINDOWS_BUILD_DIR)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cmd/program.h"
#include "tests/support/release_fixture.h"
#include "tests/support/signing.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wine.h"

namespace {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

// The shift is done in int before it widens: 64 << 20 is 67108864 and fits, but 2048 << 20 would
// already overflow.
constexpr std::int64_t kDefaultPackSize = 64 << 20;

// Takes a copy, so sorting leaves the caller's run order alone. The list must not be empty. For an
// even count it gives the upper of the two middle values: of four runs, index 4 / 2 = 2, the third
// fastest.
double Median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::int64_t pack_size = kDefaultPackSize;
  int files = 0;
  // A flag takes the argument after it by moving i on, and an argument that matches neither flag
  // is read as the run count, so "--pack 1048576 5" means five runs of a 1 MiB pack.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--pack" && i + 1 < argc) {
      pack_size = std::atoll(argv[++i]);
    } else if (arg == "--files" && i + 1 < argc) {
      files = std::atoi(argv[++i]);
    } else {
      runs = std::atoi(argv[i]);
    }
  }
  const fs::path build = updater::testing::WindowsBuildDir();
  if (build.empty()) {
    std::fprintf(stderr, "configure with -DUPDATER_WINDOWS_BUILD_DIR=<Windows build> to compare with Wine\n");
    return 2;
  }
  // Declared before the service, whose directory lies inside it, so that it is destroyed after the
  // service.
  updater::testing::TempDir temp;
  const auto key = updater::testing::SigningKey::FromPEMFile(updater::testing::TestReleaseKeyPath().string());
  const updater::testing::Wine wine(build);
  fs::create_directories(temp.path() / "service");
  updater::testing::ReleaseService service(temp.path() / "service", key,
                                           {.game = wine.Program("tools/sample-game.exe"),
                                            .address = "localhost",
                                            .pack_size = pack_size,
                                            .small_files = files});
  // Published once, before the loops, so both programs download the very same archive and their
  // times can be compared.
  const auto manifest = service.Publish(1);
  std::printf("release: %lld bytes archive, %lld bytes unpacked, %d runs each\n", static_cast<long long>(manifest.Size),
              static_cast<long long>(manifest.UnpackedSize), runs);

  const std::string linux_program = std::string(UPDATER_BINARY_DIR) + "/updater-testkeys";
  const fs::path status = temp.path() / "status.json";
  double medians[2] = {0, 0};
  for (const bool windows : {false, true}) {
    std::vector<double> seconds;
    for (int run = 0; run < runs; ++run) {
      // The configuration directory of each run lies in its own scratch directory, such as run-0-2
      // for the third Linux run, so no run finds what an earlier one installed.
      const fs::path scratch = temp.path() / ("run-" + std::to_string(windows) + "-" + std::to_string(run));
      fs::create_directories(scratch);
      // The clock covers the whole process, start-up and exit included, but not the making of the
      // directories.
      const auto start = Clock::now();
      updater::testing::ProgramRun result;
      if (windows) {
        // A Windows program gets its paths in Windows form, those in its environment as well.
        result = updater::testing::WaitProgram(wine.Start(
            {updater::testing::WindowsPath(scratch / "appdata"), updater::testing::WindowsPath(scratch)},
            wine.Program("updater-testkeys.exe"),
            {"-gateway", service.gateway(), "-status", updater::testing::WindowsPath(status), "-action", "prepare"},
            {"SSL_CERT_FILE=" + updater::testing::WindowsPath(service.ca_bundle())}, scratch));
      } else {
        result = updater::testing::RunProgram(
            linux_program,
            {linux_program, "-gateway", service.gateway(), "-status", status.string(), "-action", "prepare"},
            {"XDG_CONFIG_HOME=" + (scratch / "config").string(), "SSL_CERT_FILE=" + service.ca_bundle().string()},
            scratch, scratch);
      }
      // Read before the status file is checked and the scratch directory removed, so neither
      // counts as run time.
      seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      const std::string record = updater::testing::ReadFile(status);
      // The exit code alone is not enough, as a prepare can report a failure in its record and
      // still exit with 0. The text is compared as a prefix, so it depends on "state" being the
      // first field written.
      if (result.exit_code != 0 || !record.starts_with(R"({"state":"ready")")) {
        std::fprintf(stderr, "prepare failed: %s %s\n", result.err.c_str(), record.c_str());
        return 1;
      }
      std::printf("%s run %d: %.2f s\n", windows ? "wine " : "linux", run + 1, seconds.back());
      fs::remove_all(scratch);
    }
    const double median = Median(seconds);
    medians[windows ? 1 : 0] = median;
    // Archive bytes over the time of the whole prepare, so unpacking and installing lower the
    // figure too; it is no pure download rate. A 67108864-byte archive in 2 s prints 34 MB/s, in
    // units of 10^6 bytes.
    std::printf("%s median: %.2f s, %.0f MB/s of archive\n", windows ? "wine " : "linux", median,
                static_cast<double>(manifest.Size) / median / 1e6);
  }
  std::printf("wine / linux: %.2f\n", medians[1] / medians[0]);
  return 0;
}
