// What fetching only the changed entries saves. A game of SIZE MiB in files
// of 10 MiB of pseudo-random bytes (they do not compress) is published with
// the release tool and served by nginx with the repository's configuration
// on loopback; release 2 changes one of those files. Printed: the bytes
// fetched and the wall time of a prepare of release 2 over an installed
// release 1 (ranges of the archive, the rest copied from the install) and of
// a full prepare of release 2 into an empty root, on loopback and again with
// nginx limited to 100 Mbit/s; and what hashing the install's bytes takes,
// which the prepare over an install cannot avoid. Then what the entry index
// costs for a release of 30000 small files: its size, the time publish
// spends making it, and a prepare over the installed release when one file
// changed (the index fetched, verified and checked, the install hashed).
//
//   delta_bench [--dir DIR] [--size-mib N]
//
// DIR (default /tmp/delta-bench) is emptied first.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/file.h"
#include "internal/releases/sha256.h"
#include "internal/zip/zip_layout.h"
#include "tests/bench/bench_releases.h"
#include "tests/support/files.h"
#include "tools/release/entry_index.h"

namespace {

namespace fs = std::filesystem;
using namespace updater;
using bench::Clock;
using bench::Die;
using bench::kMiB;
using bench::PrepareRun;
using bench::ReleaseBench;
using bench::Seconds;

constexpr std::int64_t kFileSize = 10 * kMiB;

void WriteRandom(const fs::path& path, std::int64_t size, unsigned seed) {
  bench::WriteBytes(path, bench::RandomBytes(static_cast<std::size_t>(size), seed));
}

void Essentials(const fs::path& game) {
  fs::create_directories(game);
  updater::testing::WriteFile(game / "Quellstorm.exe", "game");
  updater::testing::WriteFile(game / "QuellstormUpdater.exe", "updater");
  updater::testing::WriteFile(game / "Quellstorm.pck", "pack");
}

void Print(const char* what, const PrepareRun& run) {
  std::cout << what << ": " << run.fetched << " bytes fetched in " << run.requests << " requests, " << run.seconds
            << " s, peak resident " << run.peak_rss / kMiB << " MiB\n";
}

// Seconds to read and hash every file under `dir`, as the prepare over an
// install must.
double HashSeconds(const fs::path& dir) {
  const auto started = Clock::now();
  std::vector<std::byte> buffer(1 << 20);
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    if (!item.is_regular_file()) continue;
    auto file = platform::File::OpenRead(item.path());
    if (!file) Die(file.error().message());
    releases::Sha256 hash;
    for (;;) {
      auto read = file->Read(buffer);
      if (!read) Die(read.error().message());
      if (*read == 0) break;
      hash.Update(std::span(buffer).first(*read));
    }
    (void)hash.HexDigest();
  }
  return Seconds(started);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = "/tmp/delta-bench";
  std::int64_t size_mib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--dir")
      dir = argv[i + 1];
    else if (flag == "--size-mib")
      size_mib = std::stoll(argv[i + 1]);
    else
      Die("usage: delta_bench [--dir DIR] [--size-mib N]");
  }
  fs::remove_all(dir);
  fs::create_directories(dir / "tree");

  {
    ReleaseBench bench(dir);
    const fs::path game = dir / "game-1";
    Essentials(game);
    const std::int64_t files = std::max<std::int64_t>(size_mib * kMiB / kFileSize, 2);
    for (std::int64_t i = 0; i < files; ++i) {
      WriteRandom(game / "data" / ("part-" + std::to_string(i) + ".bin"), kFileSize, static_cast<unsigned>(i));
    }
    double publish_seconds = 0;
    bench.Publish(game, 1, &publish_seconds);
    std::cout << "release of " << files << " files of 10 MiB; publish (copy, unpack check, index) took "
              << publish_seconds << " s\n";
    Print("full prepare of release 1", bench.Prepare(dir / "root", 0));
    bench.Prepare(dir / "root-slow", 0);

    fs::rename(game, dir / "game-2");
    WriteRandom(dir / "game-2" / "data" / "part-0.bin", kFileSize, 1000);
    const tool::Published second = bench.Publish(dir / "game-2", 2);
    std::cout << "archive " << second.manifest.Size << " bytes, index " << fs::file_size(*second.index) << " bytes\n";
    std::cout << "hashing a release's files: " << HashSeconds(dir / "game-2") << " s\n";
    Print("loopback: prepare of release 2 over release 1 (one 10 MiB file changed)", bench.Prepare(dir / "root", 1));
    Print("loopback: full prepare of release 2", bench.Prepare(dir / "root-full", 0));
    bench.Serve({.bytes_per_second = bench::kLinkBytesPerSecond});
    Print("100 Mbit/s: prepare of release 2 over release 1", bench.Prepare(dir / "root-slow", 1));
    Print("100 Mbit/s: full prepare of release 2", bench.Prepare(dir / "root-full-slow", 0));
  }

  {
    fs::remove_all(dir);
    fs::create_directories(dir / "tree");
    ReleaseBench bench(dir);
    const fs::path game = dir / "many-1";
    Essentials(game);
    for (int i = 0; i < 29967; ++i) {  // with 30 folders and the 3 essentials: 30000 entries
      if (i % 1000 == 0) fs::create_directories(game / ("d" + std::to_string(i / 1000)));
      updater::testing::WriteFile(game / ("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i) + ".txt"),
                                  "file " + std::to_string(i));
    }
    double first_seconds = 0;
    const tool::Published first = bench.Publish(game, 1, &first_seconds);
    auto index_started = Clock::now();
    auto index = tool::MakeEntryIndex(first.archive, first.manifest);
    if (!index) Die(index.error().message());
    const double make_seconds = Seconds(index_started);
    std::cout << "30000 entries: index " << fs::file_size(*first.index) << " bytes, made in " << make_seconds
              << " s (publish in all " << first_seconds << " s)\n";
    bench.Prepare(dir / "root", 0);
    fs::rename(game, dir / "many-2");
    updater::testing::WriteFile(dir / "many-2" / "d0" / "f0.txt", "changed");
    bench.Publish(dir / "many-2", 2);
    Print("30000 entries, prepare over the install with one file changed", bench.Prepare(dir / "root", 1));
    Print("30000 entries, full prepare", bench.Prepare(dir / "root-full", 0));
  }

  {
    // 1% of 20,000 small files rewritten, scattered through the archive.
    fs::remove_all(dir);
    fs::create_directories(dir / "tree");
    ReleaseBench bench(dir);
    const fs::path game = dir / "small-1";
    Essentials(game);
    std::mt19937 random(7);
    const auto text = [&](std::size_t size) {
      std::string words;
      while (words.size() < size) words += "word" + std::to_string(random() % 5000) + (random() % 12 ? " " : "\n");
      return words;
    };
    constexpr int kFiles = 20000;
    for (int i = 0; i < kFiles; ++i) {
      if (i % 1000 == 0) fs::create_directories(game / ("d" + std::to_string(i / 1000)));
      updater::testing::WriteFile(game / ("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i) + ".txt"),
                                  text(3000));
    }
    bench.Publish(game, 1);
    bench.Prepare(dir / "root", 0);
    fs::rename(game, dir / "small-2");
    for (int i = 0; i < kFiles; i += 100) {
      updater::testing::WriteFile(
          dir / "small-2" / ("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i) + ".txt"), text(3000));
    }
    const tool::Published second = bench.Publish(dir / "small-2", 2);
    // The changed entries as the archive holds them (deflated, with their
    // local headers): what fetching them alone costs, the index aside.
    auto index = tool::MakeEntryIndex(second.archive, second.manifest);
    if (!index) Die(index.error().message());
    const auto records = updater::ParseCentralDirectory(index->Directory.data, index->Entries);
    if (!records) Die("the archive's central directory does not parse");
    std::int64_t changed = 0;
    for (const auto& record : *records) {
      const std::string_view name = record.name;
      const auto number = name.rfind("/f");
      if (number == std::string_view::npos || !name.ends_with(".txt")) continue;
      if (std::stoi(std::string(name.substr(number + 2))) % 100 == 0) {
        changed += static_cast<std::int64_t>(30 + record.name.size() + record.compressed_size);
      }
    }
    std::cout << "20000 small files, 200 rewritten: archive " << second.manifest.Size << " bytes, index "
              << fs::file_size(*second.index) << " bytes, the changed entries " << changed << " bytes\n";
    const PrepareRun run = bench.Prepare(dir / "root", 1);
    Print("20000 small files, prepare over the install", run);
    std::cout << "  fetched / changed entries: " << static_cast<double>(run.fetched) / static_cast<double>(changed)
              << ", without the index: "
              << static_cast<double>(run.fetched - static_cast<std::int64_t>(fs::file_size(*second.index))) /
                     static_cast<double>(changed)
              << "\n";
  }
  fs::remove_all(dir);
  return 0;
}
