// Compares download() with `curl -o file && sha256sum file && sync`, both
// fetching the same archive over TLS from nginx on loopback (the documented
// release configuration, a certificate of the test CA). Each side runs as its
// own process under /usr/bin/time, in turns, several times; the medians of
// wall time, the throughput and the peak resident memory are printed for a
// 64 MiB and a 1 GiB archive, with the ratio of download() to curl. Last, how
// long a cancellation takes to end a download whose body trickles in.
//
//   download_bench [--dir DIR] [--runs N]
//
// The archives are made once in DIR (default /tmp/download-bench) and kept.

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
#include "internal/updater/updater.h"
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
    const auto bytes = std::as_bytes(std::span(block)).first(
        static_cast<std::size_t>(std::min<std::int64_t>(size - done, block.size() * 8)));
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

bool Compare(const Nginx& nginx, const std::string& name, std::int64_t size, const std::string& digest,
             const fs::path& dir, const std::string& self, int runs) {
  const std::string url = nginx.url("/releases/" + name);
  const fs::path out = dir / "out.bin";
  const std::string ca = TestPki::Shared().ca_bundle().string();
  std::vector<Side> sides = {
      {"download()", self + " --download " + url + " " + ca + " " + out.string() + " " + std::to_string(size) + " " +
                         digest,
       {}, 0},
      {"curl+sha256sum+sync", "curl -sS --cacert " + ca + " -o " + out.string() + " " + url + " && sha256sum " +
                                  out.string() + " >/dev/null && sync",
       {}, 0},
  };
  for (int run = 0; run < runs; ++run) {
    for (std::size_t turn = 0; turn < sides.size(); ++turn) {
      Side& side = sides[(turn + run) % sides.size()];  // rotate who goes first
      fs::remove(out);
      if (std::system("sync") != 0) return false;
      const auto sample = Measure(side.command, dir / "time.txt");
      if (!sample) return false;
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
  std::printf("  download() / curl: %.2f (at most 0.60 wanted)\n",
              Median(sides[0].seconds) / Median(sides[1].seconds));
  return true;
}

// Cancels downloads of an endless trickling body and prints how long each
// took to end after the cancel.
void CancelLatency(int runs) {
  updater::testing::HttpsServer server;
  server.Route("/release.zip", updater::testing::Reply{.chunked = true, .piece = 512,
                                                       .pause = std::chrono::milliseconds(5), .endless = true});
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
  for (int run = 0; run < runs; ++run) {
    fs::remove(dir / "release.zip");
    auto [ctx, cancel] = updater::Context::WithCancel(updater::Context::Background());
    Clock::time_point cancelled;
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancelled = Clock::now();
      cancel();
    });
    const auto done = u.download(ctx, dir / "release.zip", [](std::string_view, std::int64_t, std::int64_t) {},
                                 manifest);
    const auto ended = Clock::now();
    canceller.join();
    if (done || done.error().message() != updater::kContextCanceled) std::printf("  unexpected outcome\n");
    millis.push_back(std::chrono::duration<double, std::milli>(ended - cancelled).count());
  }
  fs::remove_all(dir);
  std::printf("\ncancellation of a trickling download (%d runs): median %.1f ms, worst %.1f ms\n", runs,
              Median(millis), *std::ranges::max_element(millis));
}

int DownloadOnce(char** argv) {
  updater::Updater u;
  const std::string url = argv[2];
  u.Gateway = url.substr(0, url.find('/', std::string_view("https://").size()));
  u.Client = updater::Client{.ca_bundle = argv[3]};
  updater::releases::Manifest manifest;
  manifest.URL = url;
  manifest.Size = std::atoll(argv[5]);
  manifest.SHA256 = argv[6];
  const auto done = u.download(updater::Context::Background(), argv[4],
                               [](std::string_view, std::int64_t, std::int64_t) {}, manifest);
  if (!done) {
    std::cerr << done.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string_view(argv[1]) == "--download") return DownloadOnce(argv);
  fs::path dir = "/tmp/download-bench";
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--dir") dir = argv[i + 1];
    if (std::string_view(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
  }
  if (!fs::exists(kNginx)) {
    std::cerr << "nginx is missing: scripts/setup.sh installs it\n";
    return 1;
  }
  // nginx's workers run as an unprivileged user when the benchmark runs as root.
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "releases");
  for (const fs::path& path : {dir, tree, tree / "releases"}) fs::permissions(path, fs::perms(0755));
  const std::string digest_64m = MakeArchive(tree / "releases" / "64m.zip", std::int64_t{64} << 20);
  const std::string digest_1g = MakeArchive(tree / "releases" / "1g.zip", std::int64_t{1} << 30);
  for (const char* name : {"64m.zip", "1g.zip"}) fs::permissions(tree / "releases" / name, fs::perms(0644));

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
  if (std::system(("cat " + Quote(tree / "releases" / "1g.zip") + " >/dev/null").c_str()) != 0) return 1;

  const std::string self = fs::absolute(argv[0]).string();
  if (!Compare(nginx, "64m.zip", std::int64_t{64} << 20, digest_64m, dir, self, runs)) return 1;
  if (!Compare(nginx, "1g.zip", std::int64_t{1} << 30, digest_1g, dir, self, runs)) return 1;
  CancelLatency(20);
  return 0;
}
