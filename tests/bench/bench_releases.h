// What the benchmarks of fetching releases share: a release tree published
// with the release tool's own functions, served by nginx with the
// repository's configuration on loopback, and prepares by the real updater
// program (built to trust the test key) as a child process, measured from
// outside: nginx's count of body bytes and requests, wall time, and the
// child's peak resident memory.
#ifndef UPDATER_TESTS_BENCH_BENCH_RELEASES_H_
#define UPDATER_TESTS_BENCH_BENCH_RELEASES_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/nginx.h"
#include "tests/support/signing.h"
#include "tools/release/publish.h"

namespace updater::bench {

using Clock = std::chrono::steady_clock;

inline constexpr std::int64_t kMiB = std::int64_t{1} << 20;
// A 100 Mbit/s link, in bytes per second.
inline constexpr std::int64_t kLinkBytesPerSecond = 100'000'000 / 8;

double Seconds(Clock::time_point since);

// Prints `what` after the program's name and ends the program with 1.
[[noreturn]] void Die(const std::string& what);

// `size` pseudo-random bytes, the same for the same seed: they do not compress.
std::string RandomBytes(std::size_t size, std::uint64_t seed);
// Writes `bytes` to `path`, making its folders.
void WriteBytes(const std::filesystem::path& path, std::string_view bytes);

// What a prepare cost, as seen from outside the updater.
struct PrepareRun {
  double seconds = 0;
  std::int64_t fetched = 0;  // body bytes nginx sent: manifest, index, ranges or archive
  int requests = 0;
  std::vector<testing::Nginx::Request> answered{};  // each request nginx answered for it
  std::int64_t peak_rss = 0;                        // the program's peak resident bytes (ru_maxrss), mappings included
  std::vector<std::string> how{};                   // the run log's lines about how the release was fetched
  std::filesystem::path directory{};                // where the prepared release is
};

class ReleaseBench {
 public:
  // Serves `dir`/tree (made when missing) on a free loopback port.
  explicit ReleaseBench(const std::filesystem::path& dir);
  ~ReleaseBench();
  ReleaseBench(const ReleaseBench&) = delete;
  ReleaseBench& operator=(const ReleaseBench&) = delete;

  // Serves the tree anew with `options`, on the same port as before: the
  // published addresses name it.
  void Serve(testing::NginxOptions options);

  // Whether Publish writes the patch from the release served before.
  bool patch = true;

  // Packs `game` and publishes it as release `sequence` of windows-amd64,
  // signed with the key the program trusts. `seconds`, when given, gets the
  // time of the publish alone (copy, unpack check, index), without the pack.
  tool::Published Publish(const std::filesystem::path& game, std::uint64_t sequence, double* seconds = nullptr);

  // Runs `updater -action prepare -current CURRENT` for the installation
  // under `home` (its XDG_CONFIG_HOME) and waits for it; ends the program
  // unless the release came out "ready".
  PrepareRun Prepare(const std::filesystem::path& home, std::uint64_t current);

  // The installation root the program uses under `home`.
  static std::filesystem::path Root(const std::filesystem::path& home);

 private:
  std::filesystem::path dir_;
  testing::SigningKey key_;
};

}  // namespace updater::bench

#endif  // UPDATER_TESTS_BENCH_BENCH_RELEASES_H_
