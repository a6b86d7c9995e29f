// Compares download() with `curl -o file && sha256sum file && sync`, both
// fetching the same archive over TLS from nginx on loopback (the documented
// release configuration, a certificate of the test CA). Each side runs as its
// own process under /usr/bin/time, in turns, several times; the medians of
// wall time, the throughput and the peak resident memory are printed for a
// 64 MiB and a 1 GiB archive, with the ratio of download() to curl. Then a
// download of the large archive cancelled at half its size and resumed by a
// second run: that run's time against a whole download, the body bytes nginx
// sent over both runs (its access log), and how long hashing the kept half
// again takes. Then the large download killed (SIGKILL) at random points
// 20 times in a row and run to its end once more: the body bytes nginx sent
// over all 21 runs against the archive and 20 steps between two counts of
// the part, the most a hard stop may cost. Last, how long a cancellation
// takes to end a download whose body trickles in.
//
//   download_bench [--dir DIR] [--runs N] [--large-mib M] [--kills-only]
//
// The archives are made once in DIR (default /tmp/download-bench) and kept.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/releases/sha256.h"
#include "internal/service/part.h"
#include "internal/store/layout.h"
#include "internal/updater/updater.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/https_server.h"
#include "tests/support/nginx.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using updater::testing::kNginx;
using updater::testing::Nginx;
using updater::testing::TestPki;

std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

struct Sample {
  double seconds = 0;
  long peak_kib = 0;
};

// Runs `command` under /usr/bin/time; nothing on failure.
std::optional<Sample> Measure(const std::string& command, const fs::path& report) {
  const std::string line = "/usr/bin/time -f '%M' -o " + Quote(report) + " sh -c \"" + command + "\"";
  const auto started = Clock::now();
  const int status = std::system(line.c_str());
  const std::chrono::duration<double> took = Clock::now() - started;
  if (status != 0) {
    std::cerr << "failed: " << command << "\n";
    return std::nullopt;
  }
  Sample sample{took.count(), 0};
  std::ifstream(report) >> sample.peak_kib;
  return sample;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Random bytes, made once and kept, with their digest beside them.
std::string MakeArchive(const fs::path& path, std::int64_t size) {
  const fs::path digest_path = path.string() + ".sha256";
  if (fs::exists(path) && static_cast<std::int64_t>(fs::file_size(path)) == size && fs::exists(digest_path)) {
    return updater::testing::ReadFile(digest_path);
  }
  std::printf("making %s\n", path.c_str());
  std::mt19937_64 random(static_cast<std::uint64_t>(size));
  updater::releases::Sha256 hash;
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 16);
  for (std::int64_t done = 0; done < size;) {
    std::ranges::generate(block, std::ref(random));
    const auto bytes = std::as_bytes(std::span(block))
                           .first(static_cast<std::size_t>(std::min<std::int64_t>(size - done, block.size() * 8)));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    hash.Update(bytes);
    done += static_cast<std::int64_t>(bytes.size());
  }
  const std::string digest = hash.HexDigest();
  std::ofstream(digest_path) << digest;
  return digest;
}

struct Side {
  std::string name;
  std::string command;
  std::vector<double> seconds;
  long peak_kib = 0;
};

// The median wall time of download() for the archive, or nothing on a failure.
std::optional<double> Compare(const Nginx& nginx, const std::string& name, std::int64_t size, const std::string& digest,
                              const fs::path& dir, const std::string& self, int runs) {
  const std::string url = nginx.url("/releases/" + name);
  const fs::path out = dir / "out.bin";
  const std::string ca = TestPki::Shared().ca_bundle().string();
  std::vector<Side> sides = {
      {"download()",
       self + " --download " + url + " " + ca + " " + out.string() + " " + std::to_string(size) + " " + digest,
       {},
       0},
      {"curl+sha256sum+sync",
       "curl -sS --cacert " + ca + " -o " + out.string() + " " + url + " && sha256sum " + out.string() +
           " >/dev/null && sync",
       {},
       0},
  };
  for (int run = 0; run < runs; ++run) {
    for (std::size_t turn = 0; turn < sides.size(); ++turn) {
      Side& side = sides[(turn + run) % sides.size()];  // rotate who goes first
      fs::remove(out);
      fs::remove_all(dir / "root");
      if (std::system("sync") != 0) return std::nullopt;
      const auto sample = Measure(side.command, dir / "time.txt");
      if (!sample) return std::nullopt;
      side.seconds.push_back(sample->seconds);
      side.peak_kib = std::max(side.peak_kib, sample->peak_kib);
    }
  }
  fs::remove(out);

  std::printf("\n%s, %.0f MiB (%d runs, medians)\n", name.c_str(), size / 1048576.0, runs);
  for (const Side& side : sides) {
    const double median = Median(side.seconds);
    std::printf("  %-20s %7.3f s  %7.0f MB/s  peak %6ld KiB\n", side.name.c_str(), median, size / 1e6 / median,
                side.peak_kib);
  }
  std::printf("  download() / curl: %.2f (at most 0.60 wanted)\n", Median(sides[0].seconds) / Median(sides[1].seconds));
  return Median(sides[0].seconds);
}

// Body bytes nginx sent for `name` so far, from its access log (the default
// format: the status, then the bytes, after the quoted request line).
std::int64_t BytesSent(const fs::path& access_log, const std::string& name) {
  std::ifstream log(access_log);
  std::int64_t total = 0;
  for (std::string line; std::getline(log, line);) {
    const auto request = line.find("\"GET /releases/" + name + " ");
    if (request == std::string::npos) continue;
    const auto end = line.find('"', request + 1);
    int status = 0;
    long long bytes = 0;
    if (std::sscanf(line.c_str() + end + 1, " %d %lld", &status, &bytes) == 2) total += bytes;
  }
  return total;
}

// A download of `name` cancelled at half its size, then resumed by a second
// run, each in its own process.
bool Resume(const Nginx& nginx, const fs::path& runtime, const std::string& name, std::int64_t size,
            const std::string& digest, const fs::path& dir, const std::string& self, double whole_seconds) {
  const std::string url = nginx.url("/releases/" + name);
  const fs::path out = dir / "out.bin";
  const std::string ca = TestPki::Shared().ca_bundle().string();
  const std::string args = url + " " + ca + " " + out.string() + " " + std::to_string(size) + " " + digest;
  fs::remove(out);
  fs::remove_all(dir / "root");
  if (std::system("sync") != 0) return false;
  const std::int64_t sent_before = BytesSent(runtime / "access.log", name);
  const auto cut = Measure(self + " --download-half " + args, dir / "time.txt");
  if (!cut) return false;
  const fs::path part = dir / "root" / updater::kDownloadsDirectory / (digest + updater::kPartSuffix);
  const std::int64_t kept = fs::exists(part) ? static_cast<std::int64_t>(fs::file_size(part)) : 0;
  if (std::system("sync") != 0) return false;

  // The cost of hashing the kept half again, on its own (the page cache holds it).
  updater::releases::Manifest manifest;
  manifest.Size = size;
  manifest.SHA256 = digest;
  updater::ArchivePart found = updater::ArchivePart::Find(dir / "root", manifest);
  updater::releases::Sha256 hash;
  const auto hash_started = Clock::now();
  if (!found.Rehash(updater::Context::Background(), hash, [](std::int64_t) {})) return false;
  const std::chrono::duration<double> hashing = Clock::now() - hash_started;

  const auto resumed = Measure(self + " --download " + args, dir / "time.txt");
  if (!resumed) return false;
  const std::int64_t sent = BytesSent(runtime / "access.log", name) - sent_before;
  fs::remove(out);
  fs::remove_all(dir / "root");

  std::printf("\n%s cut at half and resumed\n", name.c_str());
  std::printf("  first run, cancelled: %7.3f s, %lld bytes kept\n", cut->seconds, static_cast<long long>(kept));
  std::printf("  second run, resumed:  %7.3f s (a whole download: %.3f s, %.2f of it), peak %ld KiB\n",
              resumed->seconds, whole_seconds, resumed->seconds / whole_seconds, resumed->peak_kib);
  std::printf("  body bytes sent over both runs: %lld for an archive of %lld (%.4f archives)\n",
              static_cast<long long>(sent), static_cast<long long>(size), static_cast<double>(sent) / size);
  std::printf("  hashing the kept %lld bytes again: %.3f s (%.0f MB/s)\n", static_cast<long long>(found.length()),
              hashing.count(), found.length() / 1e6 / hashing.count());
  return kept > 0;
}

// Cancels downloads of an endless trickling body and prints how long each
// took to end after the cancel.
void CancelLatency(int runs) {
  updater::testing::HttpsServer server;
  server.Route(
      "/release.zip",
      updater::testing::Reply{.chunked = true, .piece = 512, .pause = std::chrono::milliseconds(5), .endless = true});
  updater::Updater u;
  u.Gateway = server.origin();
  u.Client = updater::Client{.ca_bundle = server.ca_bundle()};
  updater::releases::Manifest manifest;
  manifest.URL = server.url("/release.zip");
  manifest.Size = std::int64_t{1} << 30;
  manifest.SHA256 = std::string(64, '0');
  const fs::path dir = fs::temp_directory_path() / ("download-bench-cancel-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<double> millis;
  u.Root = dir / "root";
  for (int run = 0; run < runs; ++run) {
    fs::remove(dir / "release.zip");
    fs::remove_all(u.Root);
    auto [ctx, cancel] = updater::Context::WithCancel(updater::Context::Background());
    Clock::time_point cancelled;
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancelled = Clock::now();
      cancel();
    });
    updater::ArchivePart part = updater::ArchivePart::Find(u.Root, manifest);
    const auto done = u.Service().download(
        ctx, part, dir / "release.zip", [](std::string_view, std::int64_t, std::int64_t) {}, manifest);
    const auto ended = Clock::now();
    canceller.join();
    if (done || done.error().message() != updater::kContextCanceled) std::printf("  unexpected outcome\n");
    millis.push_back(std::chrono::duration<double, std::milli>(ended - cancelled).count());
  }
  fs::remove_all(dir);
  std::printf("\ncancellation of a trickling download (%d runs): median %.1f ms, worst %.1f ms\n", runs, Median(millis),
              *std::ranges::max_element(millis));
}

// The download of `name` killed at `kills` random points in a row, each run
// going on from what the one before counted, then run to its end: what that
// costs in body bytes sent. The kills land at points of the archive drawn at
// random and taken in order: each once the part on disk has grown to it.
bool Kills(const Nginx& nginx, const fs::path& runtime, const std::string& name, std::int64_t size,
           const std::string& digest, const fs::path& dir, const std::string& self, int kills) {
  const std::string url = nginx.url("/releases/" + name);
  const fs::path out = dir / "out.bin";
  const fs::path part = dir / "root" / updater::kDownloadsDirectory / (digest + updater::kPartSuffix);
  const std::vector<std::string> argv = {
      self, "--download", url, TestPki::Shared().ca_bundle().string(), out.string(), std::to_string(size), digest};
  fs::remove(out);
  fs::remove_all(dir / "root");
  auto part_size = [&] {
    std::error_code error;
    const auto bytes = fs::file_size(part, error);
    return error ? std::int64_t{0} : static_cast<std::int64_t>(bytes);
  };
  std::mt19937_64 random(std::random_device{}());
  std::vector<std::int64_t> points(static_cast<std::size_t>(kills));
  for (std::int64_t& point : points) point = std::uniform_int_distribution<std::int64_t>(0, size - 1)(random);
  std::ranges::sort(points);
  const std::int64_t sent_before = BytesSent(runtime / "access.log", name);
  const auto started = Clock::now();
  int landed = 0;
  for (const std::int64_t at : points) {
    auto child = updater::testing::ChildProcess::Spawn(self, argv);
    // Polled: a benchmark, not a test. A run that finished first is not a kill.
    while (part_size() < at && !fs::exists(out)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    child.Kill();
    const auto status = child.Wait();
    landed += status.signal == SIGKILL;
    if (fs::exists(out)) break;
  }
  const bool finished = fs::exists(out) || updater::testing::ChildProcess::Spawn(self, argv).Wait().code == 0;
  const std::chrono::duration<double> took = Clock::now() - started;
  const std::int64_t sent = BytesSent(runtime / "access.log", name) - sent_before;
  const std::int64_t step = updater::ArchivePart::CountStep(size);
  fs::remove(out);
  fs::remove_all(dir / "root");
  if (!finished) {
    std::cerr << "the download did not finish after the kills\n";
    return false;
  }
  std::printf("\n%d kills (SIGKILL) at random points of a %lld-byte download, then a run to its end (%.1f s):\n",
              landed, static_cast<long long>(size), took.count());
  // Besides the bytes written but not counted yet (up to one step), a kill
  // loses what was in flight: sent by nginx, still in the sockets' buffers.
  std::printf("  body bytes sent: %lld = archive + %lld; archive + %d x %lld (the step between counts) = %lld: %s\n",
              static_cast<long long>(sent), static_cast<long long>(sent - size), landed, static_cast<long long>(step),
              static_cast<long long>(size + landed * step), sent <= size + landed * step ? "within" : "over");
  return true;
}

// One download into OUT, with the part kept beside it in "root"; with
// `half`, cancelled once half the archive has arrived.
int DownloadOnce(char** argv, bool half) {
  updater::Updater u;
  const std::string url = argv[2];
  u.Root = fs::path(argv[4]).parent_path() / "root";
  u.Gateway = url.substr(0, url.find('/', std::string_view("https://").size()));
  u.Client = updater::Client{.ca_bundle = argv[3]};
  updater::releases::Manifest manifest;
  manifest.URL = url;
  manifest.Size = std::atoll(argv[5]);
  manifest.SHA256 = argv[6];
  auto [ctx, cancel] = updater::Context::WithCancel(updater::Context::Background());
  updater::ArchivePart part = updater::ArchivePart::Find(u.Root, manifest);
  const auto done = u.Service().download(
      ctx, part, argv[4],
      [&, cancel = cancel](std::string_view, std::int64_t done, std::int64_t total) {
        if (half && done >= total / 2) cancel();
      },
      manifest);
  if (half) return !done && done.error().message() == updater::kContextCanceled ? 0 : 1;
  if (!done) {
    std::cerr << done.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string_view(argv[1]) == "--download") return DownloadOnce(argv, false);
  if (argc == 7 && std::string_view(argv[1]) == "--download-half") return DownloadOnce(argv, true);
  bool kills_only = false;
  fs::path dir = "/tmp/download-bench";
  int runs = 5;
  std::int64_t large_mib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--dir") dir = argv[i + 1];
    if (std::string_view(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
    if (std::string_view(argv[i]) == "--large-mib") large_mib = std::atoll(argv[i + 1]);
  }
  for (int i = 1; i < argc; ++i) kills_only = kills_only || std::string_view(argv[i]) == "--kills-only";
  const std::int64_t large = large_mib << 20;
  const std::string large_name = std::to_string(large_mib) + "m.zip";
  if (!fs::exists(kNginx)) {
    std::cerr << "nginx is missing: scripts/setup.sh installs it\n";
    return 1;
  }
  // nginx's workers run as an unprivileged user when the benchmark runs as root.
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "releases");
  for (const fs::path& path : {dir, tree, tree / "releases"}) fs::permissions(path, fs::perms(0755));
  const std::string digest_64m = MakeArchive(tree / "releases" / "64m.zip", std::int64_t{64} << 20);
  const std::string digest_large = MakeArchive(tree / "releases" / large_name, large);
  for (const std::string& name : {std::string("64m.zip"), large_name}) {
    fs::permissions(tree / "releases" / name, fs::perms(0644));
  }

  const Nginx nginx(tree, TestPki::Shared().certificate(), TestPki::Shared().private_key(), dir / "nginx");
  const std::string ca = TestPki::Shared().ca_bundle().string();
  // Wait until nginx answers; this also brings the archives into the page cache for both sides.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (std::system(("curl -sf --cacert " + ca + " -o /dev/null " + nginx.url("/releases/64m.zip")).c_str()) != 0) {
    if (Clock::now() > deadline) {
      std::cerr << "nginx does not answer; see " << (dir / "nginx" / "error.log") << "\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (std::system(("cat " + Quote(tree / "releases" / large_name) + " >/dev/null").c_str()) != 0) return 1;

  const std::string self = fs::absolute(argv[0]).string();
  if (kills_only) return Kills(nginx, dir / "nginx", large_name, large, digest_large, dir, self, 20) ? 0 : 1;
  if (!Compare(nginx, "64m.zip", std::int64_t{64} << 20, digest_64m, dir, self, runs)) return 1;
  const auto whole = Compare(nginx, large_name, large, digest_large, dir, self, runs);
  if (!whole) return 1;
  if (!Resume(nginx, dir / "nginx", large_name, large, digest_large, dir, self, *whole)) return 1;
  if (!Kills(nginx, dir / "nginx", large_name, large, digest_large, dir, self, 20)) return 1;
  CancelLatency(20);
  return 0;
}
