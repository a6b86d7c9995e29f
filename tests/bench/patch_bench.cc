// What a game patch costs players, against a floor. Two game-like releases
// are made here, seeded and so the same every run: a game of SIZE MiB (by
// default 300: a 200 MiB pack of incompressible bytes, an 8 MiB executable
// of machine-code-like bytes that deflate about 2.4:1, 88 MiB of other
// assets, half of them compressible, and 50 text files of 2 KB to 400 KB;
// the pack, the executable and the assets scale with SIZE), and a game of
// 20,000 small files of 1 to 8 KB, text, code-like and incompressible.
// Each patch is published with the release tool's functions, served by
// nginx with the repository's configuration, and prepared by the updater
// program over the installed previous release.
//
// Each row gives LB, the floor (the bytes that differ, concatenated and
// compressed by `zstd -19`), the body bytes nginx sent for the whole prepare
// (manifest, index, ranges, archive), its requests, their ratio to LB, the
// size of the full archive, the wall time of the patched prepare and of a
// full prepare of the same release into an empty root (on loopback, and
// with nginx limited to LINK Mbit/s), and the updater's peak resident
// memory in both. Every prepared release is compared with the files it was
// made from; a difference ends the program.
//
//   patch_bench [--dir DIR] [--size-mib N] [--link-mbit N] [--patch on|off]
//
// --patch off publishes without the patch from the release before, so that
// every row shows what the entry pages and chunks cost alone.
// DIR (default /tmp/patch-bench) is emptied first; --link-mbit 0 leaves out
// the runs on the limited link (default 100).

#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/store/layout.h"
#include "tests/bench/bench_releases.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace updater;
using bench::Die;
using bench::kMiB;
using bench::PrepareRun;
using bench::ReleaseBench;

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kDefaultSizeMiB = 300;
constexpr std::int64_t kSmallestSizeMiB = 10;
// The parts of the game at the default size; they scale with --size-mib.
constexpr std::int64_t kPackMiB = 200;
constexpr std::int64_t kExecutableMiB = 8;
constexpr int kAssetFiles = 8;
constexpr std::int64_t kAssetMiB = 11;
constexpr int kTextFiles = 50;
constexpr int kSmallFiles = 20000;
constexpr int kSmallFolders = 20;
constexpr std::int64_t kPageSize = 4 * kKiB;
constexpr const char* kZstd = "/usr/bin/zstd";

// Where each kind of content starts its seeds, so that two files never share bytes by accident.
enum Seed : std::uint64_t {
  kPackSeed = 1,
  kExecutableSeed = 100,
  kAssetSeed = 200,
  kTextSeed = 300,
  kPatchSeed = 1000,
  kSmallSeed = 1'000'000,
};

double Uniform(std::mt19937_64& random) { return std::uniform_real_distribution<double>(0, 1)(random); }

// Machine-code-like bytes: instructions from one fixed table of opcodes and
// of short idioms (the same "compiler" for every release), skewed towards
// the common ones, in functions with a prologue and an epilogue, padded to
// 16 bytes; operands from small pools. Deflate takes it to about 2.4:1.
std::string CodeBytes(std::size_t size, std::uint64_t seed) {
  struct Op {
    std::string opcode;
    int operand = 0;  // 0: none, 1: a small displacement, 2: an address from a pool, 3: a 16-bit immediate
  };
  static const auto ops = [] {
    std::mt19937_64 random(0xC0DE);
    std::vector<Op> table(160);
    for (Op& op : table) {
      const int length = 1 + static_cast<int>(random() % 3);
      for (int k = 0; k < length; ++k) op.opcode += static_cast<char>(random());
      op.operand = static_cast<int>(random() % 4);
    }
    return table;
  }();
  static const auto idioms = [] {
    std::mt19937_64 random(0x1D10);
    std::vector<std::string> table(400);
    for (std::string& idiom : table) {
      const int length = 6 + static_cast<int>(random() % 24);
      for (int k = 0; k < length; ++k) idiom += static_cast<char>(random() % 64 + (random() % 2 ? 0x40 : 0x80));
    }
    return table;
  }();
  static const auto addresses = [] {
    std::mt19937_64 random(0xADD2);
    std::vector<std::uint32_t> table(768);
    for (std::uint32_t& address : table) address = static_cast<std::uint32_t>(random());
    return table;
  }();
  std::mt19937_64 random(seed);
  const auto skewed = [&](std::size_t count, double power) {
    return std::min(count - 1, static_cast<std::size_t>(std::pow(Uniform(random), power) * static_cast<double>(count)));
  };
  std::string out;
  const auto word = [&](std::uint32_t value) {
    for (int k = 0; k < 4; ++k) out += static_cast<char>(value >> (8 * k));
  };
  while (out.size() < size) {
    out += "\x55\x48\x89\xe5\x48\x83\xec";
    out += static_cast<char>(8 * (random() % 8));
    const int instructions = 8 + static_cast<int>(random() % 120);
    for (int i = 0; i < instructions; ++i) {
      if (random() % 10 < 3) {
        out += idioms[skewed(idioms.size(), 2.0)];
        continue;
      }
      const Op& op = ops[skewed(ops.size(), 2.5)];
      out += op.opcode;
      if (op.operand == 1) out += static_cast<char>(8 * (random() % 16));
      if (op.operand == 2) word(addresses[skewed(addresses.size(), 2.0)]);
      if (op.operand == 3) word(static_cast<std::uint32_t>(random() & 0xFFFF));
    }
    out += "\x48\x89\xec\x5d\xc3";
    while (out.size() % 16 != 0) out += '\xcc';
  }
  out.resize(size);
  return out;
}

// One line of game text: made-up words of one fixed vocabulary, the common
// ones far more often, half of the lines as keyed strings of a language
// file. Deflate takes such text to about 3:1.
std::string TextLine(std::mt19937_64& random) {
  static const auto words = [] {
    static const char* const kSyllables[] = {"ka", "ren", "to",  "mi",  "sha",  "dor", "el", "vin",
                                             "qu", "ar",  "the", "lo",  "stor", "m",   "an", "gri",
                                             "fe", "u",   "ba",  "lin", "or",   "ess", "ti", "val"};
    std::mt19937_64 vocabulary(0x7E47);
    std::vector<std::string> table(4000);
    for (std::string& word : table) {
      const int syllables = 1 + static_cast<int>(vocabulary() % 4);
      for (int k = 0; k < syllables; ++k) word += kSyllables[vocabulary() % std::size(kSyllables)];
    }
    return table;
  }();
  const bool keyed = random() % 2 == 0;
  std::string line = keyed ? "quest." + std::to_string(random() % 100000) + " = \"" : "";
  const int count = 4 + static_cast<int>(random() % 12);
  for (int i = 0; i < count; ++i) {
    if (i > 0) line += ' ';
    line += words[std::min(words.size() - 1,
                           static_cast<std::size_t>(std::pow(Uniform(random), 3) * static_cast<double>(words.size())))];
  }
  return line + (keyed ? "\"\n" : "\n");
}

std::string TextBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string text;
  while (text.size() < size) text += TextLine(random);
  return text;
}

std::string ReadBytes(const fs::path& path) { return testing::ReadFile(path); }

// The essentials of a release beside the game's own files.
void WriteUpdater(const fs::path& game) { bench::WriteBytes(game / "QuellstormUpdater.exe", CodeBytes(kMiB, 7)); }

// Bytes compressed by `zstd -19`: the floor of what sending them can cost.
std::int64_t Floor(const fs::path& scratch, std::string_view changed) {
  const fs::path input = scratch / "changed.bin";
  const fs::path output = scratch / "changed.bin.zst";
  bench::WriteBytes(input, changed);
  const auto pid = static_cast<pid_t>(
      testing::SpawnProgram(kZstd, {kZstd, "-19", "-q", "-f", input.string(), "-o", output.string()}));
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die(std::string(kZstd) + " failed (scripts/setup.sh installs it)");
  }
  const auto size = static_cast<std::int64_t>(fs::file_size(output));
  fs::remove(input);
  fs::remove(output);
  return size;
}

bool SameBytes(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream first(a, std::ios::binary);
  std::ifstream second(b, std::ios::binary);
  std::vector<char> one(kMiB);
  std::vector<char> two(kMiB);
  while (first && second) {
    first.read(one.data(), static_cast<std::streamsize>(one.size()));
    second.read(two.data(), static_cast<std::streamsize>(two.size()));
    if (first.gcount() != second.gcount() || !std::equal(one.begin(), one.begin() + first.gcount(), two.begin())) {
      return false;
    }
  }
  return first.eof() && second.eof();
}

// Ends the program unless `installed` holds exactly the files of `source`,
// byte for byte, beside the updater's own files of a version directory.
void CheckSameFiles(const fs::path& source, const fs::path& installed) {
  std::int64_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(source)) {
    if (!item.is_regular_file()) continue;
    ++files;
    const fs::path copy = installed / fs::relative(item.path(), source);
    if (!fs::is_regular_file(copy) || !SameBytes(item.path(), copy)) {
      Die("the prepared release differs from its files: " + copy.string());
    }
  }
  std::int64_t installed_files = 0;
  for (const auto& item : fs::recursive_directory_iterator(installed)) {
    const std::string name = item.path().filename().string();
    if (item.is_regular_file() && name != kReleaseManifestFile && !name.starts_with(kRunMarkerPrefix)) {
      ++installed_files;
    }
  }
  if (installed_files != files) {
    Die("the prepared release in " + installed.string() + " has " + std::to_string(installed_files) +
        " files, its source " + std::to_string(files));
  }
}

// One installed release, twice: once for the prepares on loopback, once for
// those on the limited link.
struct Install {
  fs::path loopback;
  fs::path limited;
  std::uint64_t sequence = 0;
};

struct Row {
  std::string patch;
  std::int64_t floor = 0;
  std::int64_t archive = 0;
  PrepareRun patched{};
  PrepareRun full{};
  std::optional<PrepareRun> patched_limited{};
  std::optional<PrepareRun> full_limited{};
};

class PatchBench {
 public:
  PatchBench(const fs::path& dir, std::int64_t link_bytes_per_second, bool patch)
      : dir_(dir), link_(link_bytes_per_second), bench_(dir) {
    bench_.patch = patch;
  }

  // Publishes `game` as release `sequence`, to be installed.
  void PublishFirst(const fs::path& game, std::uint64_t sequence) {
    Publish(game, sequence);
    served_ = sequence;
  }

  // Installs the release served now, `game`, in a fresh home, and in a
  // second one for the limited link when there is one.
  Install InstallServed(const fs::path& game, const std::string& name) {
    Install install{dir_ / ("home-" + name), dir_ / ("home-" + name + "-limited"), served_};
    CheckSameFiles(game, bench_.Prepare(install.loopback, 0).directory);
    if (link_ > 0) CheckSameFiles(game, bench_.Prepare(install.limited, 0).directory);
    return install;
  }

  // Publishes `game` as release `sequence`, prepares it over `install`
  // (which then holds it) and into an empty root, and checks every result.
  Row Measure(const std::string& patch, std::int64_t floor, const fs::path& game, std::uint64_t sequence,
              Install& install) {
    Row row{.patch = patch, .floor = floor, .archive = Publish(game, sequence)};
    const fs::path empty = dir_ / "home-empty";
    const auto prepare = [&](const fs::path& home, std::uint64_t current) {
      PrepareRun run = bench_.Prepare(home, current);
      CheckSameFiles(game, run.directory);
      return run;
    };
    row.patched = prepare(install.loopback, install.sequence);
    row.full = prepare(empty, 0);
    fs::remove_all(empty);
    if (link_ > 0) {
      bench_.Serve({.bytes_per_second = link_});
      row.patched_limited = prepare(install.limited, install.sequence);
      row.full_limited = prepare(empty, 0);
      fs::remove_all(empty);
      bench_.Serve({});
    }
    install.sequence = sequence;
    served_ = sequence;
    std::cerr << "measured: " << patch << "\n";
    return row;
  }

 private:
  std::int64_t Publish(const fs::path& game, std::uint64_t sequence) {
    double seconds = 0;
    const auto published = bench_.Publish(game, sequence, &seconds);
    std::cerr << "published release " << sequence << ": " << published.manifest.Size << " bytes in " << seconds
              << " s\n";
    return published.manifest.Size;
  }

  fs::path dir_;
  std::int64_t link_;
  ReleaseBench bench_;
  std::uint64_t served_ = 0;
};

// The pack, the executable and the assets of a game of `size_mib`.
struct Sizes {
  std::int64_t pack = 0;
  std::int64_t executable = 0;
  std::int64_t asset = 0;
};

Sizes SizesFor(std::int64_t size_mib) {
  const auto scaled = [&](std::int64_t mib) {
    return std::max<std::int64_t>(mib * kMiB * size_mib / kDefaultSizeMiB / kPageSize, 1) * kPageSize;
  };
  return {.pack = scaled(kPackMiB), .executable = scaled(kExecutableMiB), .asset = scaled(kAssetMiB)};
}

fs::path TextPath(const fs::path& game, int i) { return game / "text" / ("strings-" + std::to_string(i) + ".txt"); }

void WriteLargeGame(const fs::path& game, const Sizes& sizes) {
  bench::WriteBytes(game / "Quellstorm.pck", bench::RandomBytes(static_cast<std::size_t>(sizes.pack), kPackSeed));
  bench::WriteBytes(game / "Quellstorm.exe", CodeBytes(static_cast<std::size_t>(sizes.executable), kExecutableSeed));
  WriteUpdater(game);
  for (int i = 0; i < kAssetFiles; ++i) {
    const auto size = static_cast<std::size_t>(sizes.asset);
    // Half of them are films and sounds that do not compress, half models and tables that do.
    if (i % 2 == 0) {
      bench::WriteBytes(game / "movies" / ("clip-" + std::to_string(i) + ".bik"),
                        bench::RandomBytes(size, kAssetSeed + i));
    } else {
      bench::WriteBytes(game / "models" / ("set-" + std::to_string(i) + ".mdl"), CodeBytes(size, kAssetSeed + i));
    }
  }
  std::mt19937_64 random(kTextSeed);
  for (int i = 0; i < kTextFiles; ++i) {
    // 2 KB to 400 KB, evenly on a log scale.
    const auto size = static_cast<std::size_t>(2000 * std::pow(200.0, Uniform(random)));
    bench::WriteBytes(TextPath(game, i), TextBytes(size, kTextSeed + 1 + i));
  }
}

// Overwrites `length` bytes of `path` at `offset` with new pseudo-random
// ones; returns them.
std::string Overwrite(const fs::path& path, std::int64_t offset, std::int64_t length, std::uint64_t seed) {
  std::string bytes = ReadBytes(path);
  const std::string patch = bench::RandomBytes(static_cast<std::size_t>(length), seed);
  bytes.replace(static_cast<std::size_t>(offset), patch.size(), patch);
  testing::WriteFile(path, bytes);
  return patch;
}

std::string Insert(const fs::path& path, std::int64_t offset, std::int64_t length, std::uint64_t seed) {
  std::string bytes = ReadBytes(path);
  const std::string patch = bench::RandomBytes(static_cast<std::size_t>(length), seed);
  bytes.insert(static_cast<std::size_t>(offset), patch);
  testing::WriteFile(path, bytes);
  return patch;
}

// 5% of the executable's 4 KiB pages, chosen at random, rebuilt with other code.
std::string RebuildExecutable(const fs::path& path, std::mt19937_64& random) {
  std::string bytes = ReadBytes(path);
  std::vector<std::size_t> pages(bytes.size() / kPageSize);
  std::iota(pages.begin(), pages.end(), 0);
  std::shuffle(pages.begin(), pages.end(), random);
  pages.resize(std::max<std::size_t>(pages.size() * 5 / 100, 1));
  std::ranges::sort(pages);
  std::string changed;
  for (const std::size_t page : pages) {
    const std::string code = CodeBytes(kPageSize, kPatchSeed + page);
    bytes.replace(page * kPageSize, code.size(), code);
    changed += code;
  }
  testing::WriteFile(path, bytes);
  return changed;
}

// Three lines of each of 10 text files replaced by new ones; returns the new lines.
std::string EditTexts(const fs::path& game, std::mt19937_64& random) {
  std::vector<int> files(kTextFiles);
  std::iota(files.begin(), files.end(), 0);
  std::shuffle(files.begin(), files.end(), random);
  std::string changed;
  for (int i = 0; i < 10; ++i) {
    const fs::path path = TextPath(game, files[static_cast<std::size_t>(i)]);
    std::vector<std::string> lines;
    std::istringstream text(ReadBytes(path));
    for (std::string line; std::getline(text, line);) lines.push_back(line + "\n");
    for (int edit = 0; edit < 3; ++edit) {
      std::string line = TextLine(random);
      changed += line;
      lines[random() % lines.size()] = std::move(line);
    }
    std::string edited;
    for (const std::string& line : lines) edited += line;
    testing::WriteFile(path, edited);
  }
  return changed;
}

// The content of small file `i` of the many-file game, as release `version` has it.
std::string SmallFile(int i, int version) {
  std::mt19937_64 random(kSmallSeed + static_cast<std::uint64_t>(i) * 16 + static_cast<std::uint64_t>(version));
  const auto size = static_cast<std::size_t>(1000 + random() % 7193);
  switch (i % 3) {
    case 0:
      return TextBytes(size, random()).substr(0, size);
    case 1:
      return CodeBytes(size, random());
    default:
      return bench::RandomBytes(size, random());
  }
}

fs::path SmallPath(const fs::path& game, int i) {
  static const char* const kKinds[] = {".txt", ".bin", ".dat"};
  return game / "data" / ("d" + std::to_string(i % kSmallFolders)) / ("f" + std::to_string(i) + kKinds[i % 3]);
}

std::string Bytes(std::int64_t bytes) {
  char text[32];
  if (bytes >= 1'000'000) {
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1e3);
  }
  return text;
}

std::string Fixed(double value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// What the requests of a prepare fetched, by kind of file in order of first
// request: the manifest, the archive (whole, or in ranges), and each kind of
// file beside it, named by what follows the archive's name (its index).
std::string Breakdown(const PrepareRun& run) {
  struct Kind {
    std::string name;
    std::int64_t bytes = 0;
    int requests = 0;
  };
  std::vector<Kind> kinds;
  for (const auto& request : run.answered) {
    const std::string& target = request.target;
    const std::size_t archive = target.find(".zip");
    std::string name = "other";
    if (target.starts_with("/api/")) {
      name = "manifest";
    } else if (archive != std::string::npos) {
      const std::string beside = target.substr(archive + 4, target.find('/', archive) - archive - 4);
      name = !beside.empty() ? beside.substr(1) : request.status == 206 ? "archive ranges" : "whole archive";
    }
    auto kind = std::ranges::find(kinds, name, &Kind::name);
    if (kind == kinds.end()) kind = kinds.insert(kinds.end(), Kind{.name = name});
    kind->bytes += request.body_bytes;
    ++kind->requests;
  }
  std::string text;
  for (const Kind& kind : kinds) {
    text += (text.empty() ? "" : ", ") + kind.name + " " + Bytes(kind.bytes) + " in " + std::to_string(kind.requests) +
            (kind.requests == 1 ? " request" : " requests");
  }
  return text;
}

std::string Times(const PrepareRun& run, const std::optional<PrepareRun>& limited) {
  return Fixed(run.seconds, 2) + " s" + (limited ? " / " + Fixed(limited->seconds, 2) + " s" : "");
}

void PrintTable(const std::vector<Row>& rows, std::int64_t link_mbit) {
  const std::string link = link_mbit > 0 ? " (loopback / " + std::to_string(link_mbit) + " Mbit/s)" : " (loopback)";
  std::cout << "| patch | LB | bytes on the wire | requests | × LB | full archive | patched time" << link
            << " | full time" << link << " | peak RSS (patched / full) |\n"
            << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const Row& row : rows) {
    const double times = static_cast<double>(row.patched.fetched) / static_cast<double>(row.floor);
    std::cout << "| " << row.patch << " | " << Bytes(row.floor) << " | " << Bytes(row.patched.fetched) << " | "
              << row.patched.requests << " | " << Fixed(times, times < 100 ? 2 : 0) << " | " << Bytes(row.archive)
              << " | " << Times(row.patched, row.patched_limited) << " | " << Times(row.full, row.full_limited) << " | "
              << row.patched.peak_rss / kMiB << " / " << row.full.peak_rss / kMiB << " MiB |\n";
  }
  std::cout << "\nWhat each patched prepare fetched, and how (the updater's log):\n";
  for (const Row& row : rows) {
    std::cout << "- " << row.patch << ": " << Breakdown(row.patched) << ";";
    for (const std::string& line : row.patched.how) std::cout << " " << line << ";";
    if (row.patched_limited && row.patched_limited->fetched != row.patched.fetched) {
      std::cout << " on the limited link " << Bytes(row.patched_limited->fetched) << " in "
                << row.patched_limited->requests << " requests;";
    }
    std::cout << "\n";
  }
}

}  // namespace

constexpr const char* kUsage = "usage: patch_bench [--dir DIR] [--size-mib N] [--link-mbit N] [--patch on|off]";

int main(int argc, char** argv) {
  fs::path dir = "/tmp/patch-bench";
  std::int64_t size_mib = kDefaultSizeMiB;
  std::int64_t link_mbit = 100;
  bool patch = true;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Die(kUsage);
    if (flag == "--dir") {
      dir = argv[i + 1];
    } else if (flag == "--size-mib") {
      size_mib = std::stoll(argv[i + 1]);
    } else if (flag == "--link-mbit") {
      link_mbit = std::stoll(argv[i + 1]);
    } else if (flag == "--patch") {
      patch = std::string_view(argv[i + 1]) == "on";
    } else {
      Die(kUsage);
    }
  }
  if (size_mib < kSmallestSizeMiB) Die("--size-mib must be at least " + std::to_string(kSmallestSizeMiB));
  const std::int64_t link = link_mbit * 1'000'000 / 8;
  const Sizes sizes = SizesFor(size_mib);
  std::cout << "game of " << size_mib << " MiB: pack " << sizes.pack << " bytes, executable " << sizes.executable
            << " bytes, " << kAssetFiles << " assets of " << sizes.asset << " bytes, " << kTextFiles
            << " text files; second game of " << kSmallFiles << " small files\n\n";
  std::vector<Row> rows;
  Row from_older;
  std::mt19937_64 random(kPatchSeed);

  {
    fs::remove_all(dir);
    PatchBench bench(dir, link, patch);
    const fs::path game = dir / "game";
    WriteLargeGame(game, sizes);
    bench.PublishFirst(game, 1);
    Install latest = bench.InstallServed(game, "latest");
    Install older = bench.InstallServed(game, "older");
    const fs::path pack = game / "Quellstorm.pck";
    const std::int64_t patch = kMiB;
    const std::int64_t half = sizes.pack / 2;

    const auto first_at = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(half - patch));
    const std::string first = Overwrite(pack, first_at, patch, kPatchSeed + 1);
    rows.push_back(bench.Measure("1 MiB overwritten inside the pack", Floor(dir, first), game, 2, latest));
    fs::remove_all(latest.loopback);
    fs::remove_all(latest.limited);

    const auto second_at = half + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(half - patch));
    const std::string second = Overwrite(pack, second_at, patch, kPatchSeed + 2);
    from_older = bench.Measure("from an older release: 2 such overwrites, release 3 over release 1",
                               Floor(dir, first + second), game, 3, older);

    const std::int64_t insert_at = 256 * kKiB + static_cast<std::int64_t>(random() % kMiB);
    const std::string inserted = Insert(pack, insert_at, 64 * kKiB, kPatchSeed + 3);
    rows.push_back(bench.Measure("64 KiB inserted near the start of the pack", Floor(dir, inserted), game, 4, older));

    const std::string rebuilt = RebuildExecutable(game / "Quellstorm.exe", random);
    rows.push_back(
        bench.Measure("executable rebuilt: 5% of it in scattered 4 KiB places", Floor(dir, rebuilt), game, 5, older));

    const std::string edited = EditTexts(game, random);
    rows.push_back(bench.Measure("10 text files edited, 3 lines each", Floor(dir, edited), game, 6, older));
  }

  {
    fs::remove_all(dir);
    PatchBench bench(dir, link, patch);
    const fs::path game = dir / "many";
    bench::WriteBytes(game / "Quellstorm.exe", CodeBytes(256 * kKiB, kExecutableSeed));
    bench::WriteBytes(game / "Quellstorm.pck", bench::RandomBytes(64 * kKiB, kPackSeed));
    WriteUpdater(game);
    for (int i = 0; i < kSmallFiles; ++i) bench::WriteBytes(SmallPath(game, i), SmallFile(i, 1));
    bench.PublishFirst(game, 1);
    Install install = bench.InstallServed(game, "many");
    std::string changed;
    for (int i = 37; i < kSmallFiles; i += 100) {
      const std::string content = SmallFile(i, 2);
      testing::WriteFile(SmallPath(game, i), content);
      changed += content;
    }
    rows.push_back(bench.Measure("200 of 20,000 small files rewritten", Floor(dir, changed), game, 2, install));
  }
  fs::remove_all(dir);

  rows.push_back(std::move(from_older));
  PrintTable(rows, link_mbit);
  return 0;
}
