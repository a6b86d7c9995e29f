// What a binary patch costs, against zstd's own command line on the same
// pair of files. Each row is one pair, seeded and so the same every run: a
// pack of SIZE MiB of incompressible bytes (identical, 1 MiB overwritten in
// the middle, 64 KiB inserted 1 MiB from the start), an 8 MiB executable of
// compressible bytes with 5% of it rewritten in scattered 4 KiB places, and
// a 400 KB text file with 10 lines edited.
//
// A row gives the patch's bytes, the time to make it and its time per MiB
// of new bytes, the time and peak resident memory (ru_maxrss, of a child
// process that only applies it) to apply it, and the bytes and time of
// `zstd -LEVEL --patch-from` (long distance matching as it chooses) for the
// same pair. Every applied patch is compared with the new file; a
// difference ends the program.
//
//   binary_patch_bench [--dir DIR] [--size-mib N] [--level N]...
//
// DIR (default /tmp/binary-patch-bench) is emptied first; each --level adds
// a level to measure (default: the publisher's).

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "internal/platform/file.h"
#include "internal/releases/binary_patch.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace updater;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = kKiB * kKiB;
constexpr const char* kZstd = "/usr/bin/zstd";
constexpr const char* kTime = "/usr/bin/time";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "binary_patch_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Bytes that compress about 3:1: tokens from a fixed vocabulary, the common
// ones far more often, with a random byte now and then.
std::string CompressibleBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 vocabulary_random(0xC0DE);
  std::vector<std::string> tokens(2000);
  for (std::string& token : tokens) token = RandomBytes(2 + vocabulary_random() % 12, vocabulary_random());
  std::mt19937_64 random(seed);
  std::string bytes;
  while (bytes.size() < size) {
    const double u = std::uniform_real_distribution<double>(0, 1)(random);
    bytes += tokens[static_cast<std::size_t>(u * u * u * static_cast<double>(tokens.size()))];
    if (random() % 8 == 0) bytes += static_cast<char>(random());
  }
  bytes.resize(size);
  return bytes;
}

std::string TextBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string text;
  for (int line = 0; text.size() < size; ++line) {
    text += "item_" + std::to_string(line) + " = { weight = " + std::to_string(random() % 1000) + ", name = \"thing " +
            std::to_string(random() % 100000) + "\" }\n";
  }
  return text;
}

struct Pair {
  std::string name;
  std::string old_bytes;
  std::string new_bytes;
};

std::vector<Pair> Pairs(std::size_t pack_size) {
  std::vector<Pair> pairs;
  const std::string pack = RandomBytes(pack_size, 1);
  pairs.push_back({"pack identical", pack, pack});
  {
    std::string changed = pack;
    changed.replace(pack_size / 2, kMiB, RandomBytes(kMiB, 2));
    pairs.push_back({"pack 1 MiB overwritten", pack, changed});
  }
  pairs.push_back({"pack 64 KiB inserted", pack, pack.substr(0, kMiB) + RandomBytes(64 * kKiB, 3) + pack.substr(kMiB)});
  {
    const std::string executable = CompressibleBytes(8 * kMiB, 4);
    std::string edited = executable;
    std::mt19937_64 random(5);
    const std::size_t edits = executable.size() / 20 / (4 * kKiB);
    for (std::size_t i = 0; i < edits; ++i) {
      edited.replace(random() % (executable.size() - 4 * kKiB), 4 * kKiB, CompressibleBytes(4 * kKiB, 100 + i));
    }
    pairs.push_back({"executable 5% edited", executable, edited});
  }
  {
    const std::string text = TextBytes(400'000, 6);
    std::string edited = text;
    std::mt19937_64 random(7);
    for (int i = 0; i < 10; ++i) {
      const std::size_t at = edited.find('\n', random() % edited.size()) + 1;
      edited.insert(at, "changed_" + std::to_string(i) + " = { weight = 1 }\n");
    }
    pairs.push_back({"text 10 lines edited", text, edited});
  }
  return pairs;
}

platform::File OpenRead(const fs::path& path) {
  auto file = platform::File::OpenRead(path);
  if (!file) Die(file.error().message());
  return std::move(*file);
}

struct ChildRun {
  double seconds = 0;
  std::int64_t peak_rss = 0;
};

// Runs the program named by args[0] with `args` under GNU time, which
// reports its wall time and peak resident memory: measured from this
// process, the peak would include this one's, which a child inherits until
// it starts its program.
ChildRun RunProgram(const fs::path& dir, const std::vector<std::string>& args) {
  const fs::path report = dir / "time.txt";
  std::vector<std::string> command = {kTime, "-f", "%e %M", "-o", report.string()};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // zstd's notes on its choices go nowhere; the figures are the output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) Die("cannot start " + args[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(args[0] + " failed");
  ChildRun run;
  std::int64_t kib = 0;
  if (std::sscanf(testing::ReadFile(report).c_str(), "%lf %jd", &run.seconds, &kib) != 2) Die("no report of time");
  run.peak_rss = kib * 1024;
  return run;
}

void Measure(const fs::path& dir, const Pair& pair, int level) {
  const fs::path old_path = dir / "old", new_path = dir / "new", patch_path = dir / "patch";
  const fs::path applied_path = dir / "applied", cli_path = dir / "cli.zst";
  testing::WriteFile(old_path, pair.old_bytes);
  testing::WriteFile(new_path, pair.new_bytes);

  // Made and applied by this program started afresh, so that each peak is that work's alone.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const ChildRun make = RunProgram(
      dir, {self, "--make", old_path.string(), new_path.string(), patch_path.string(), std::to_string(level)});
  const std::uintmax_t patch_size = fs::file_size(patch_path);
  const ChildRun apply = RunProgram(dir, {self, "--apply", old_path.string(), patch_path.string(),
                                          std::to_string(pair.new_bytes.size()), applied_path.string()});
  if (testing::ReadFile(applied_path) != pair.new_bytes) Die(pair.name + ": the applied patch made other bytes");

  const ChildRun cli =
      RunProgram(dir, {kZstd, "-q", "-f", "-" + std::to_string(level), "--patch-from=" + old_path.string(),
                       new_path.string(), "-o", cli_path.string()});
  const double new_mib = static_cast<double>(pair.new_bytes.size()) / kMiB;
  std::printf("%-24s %5d %8.1f %12ju %8.1f %8.3f %8.1f %8.2f %8.1f %12ju %8.1f %8.1f\n", pair.name.c_str(), level,
              new_mib, patch_size, make.seconds, make.seconds / new_mib, static_cast<double>(make.peak_rss) / kMiB,
              apply.seconds, static_cast<double>(apply.peak_rss) / kMiB,
              static_cast<std::uintmax_t>(fs::file_size(cli_path)), cli.seconds,
              static_cast<double>(cli.peak_rss) / kMiB);
  std::fflush(stdout);
}

// The children's parts. Makes the patch from OLD to NEW into PATCH at LEVEL.
int Make(const fs::path& old_path, const fs::path& new_path, const fs::path& patch_path, int level) {
  platform::File old_file = OpenRead(old_path), new_file = OpenRead(new_path);
  auto out = platform::File::CreateTruncate(patch_path, platform::Mode::kPrivateRecord);
  if (!out) Die(out.error().message());
  auto made = releases::MakePatch(
      {.file = old_file, .size = fs::file_size(old_path)}, {.file = new_file, .size = fs::file_size(new_path)},
      [&](std::span<const std::byte> bytes) { return out->Write(bytes); }, {.level = level});
  if (!made) Die(made.error().message());
  if (auto closed = out->Close(); !closed) Die(closed.error().message());
  return 0;
}

// Applies PATCH to OLD into OUT, which must come out SIZE bytes long.
int Apply(const fs::path& old_path, const fs::path& patch_path, std::uint64_t size, const fs::path& out_path) {
  platform::File old_file = OpenRead(old_path), patch = OpenRead(patch_path);
  auto out = platform::File::CreateTruncate(out_path, platform::Mode::kPrivateRecord);
  if (!out) Die(out.error().message());
  auto applied = releases::ApplyPatch({.file = old_file, .size = fs::file_size(old_path)},
                                      {.file = patch, .size = fs::file_size(patch_path)}, size,
                                      [&](std::span<const std::byte> bytes) { return out->Write(bytes); });
  if (!applied) Die(applied.error().message());
  if (auto closed = out->Close(); !closed) Die(closed.error().message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--make") return Make(argv[2], argv[3], argv[4], std::stoi(argv[5]));
  if (argc == 6 && std::string(argv[1]) == "--apply") return Apply(argv[2], argv[3], std::stoull(argv[4]), argv[5]);
  fs::path dir = "/tmp/binary-patch-bench";
  std::size_t size_mib = 64;
  std::vector<int> levels;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--dir") {
      dir = argv[i + 1];
    } else if (flag == "--size-mib") {
      size_mib = std::stoul(argv[i + 1]);
    } else if (flag == "--level") {
      levels.push_back(std::stoi(argv[i + 1]));
    } else {
      Die("usage: binary_patch_bench [--dir DIR] [--size-mib N] [--level N]...");
    }
  }
  if (levels.empty()) levels.push_back(releases::kPatchLevel);
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::printf("%-24s %5s %8s %12s %8s %8s %8s %8s %8s %12s %8s %8s\n", "pair", "level", "new MiB", "patch bytes",
              "make s", "s/MiB", "make MiB", "apply s", "apply MiB", "cli bytes", "cli s", "cli MiB");
  for (const Pair& pair : Pairs(size_mib * kMiB)) {
    for (int level : levels) Measure(dir, pair, level);
  }
  fs::remove_all(dir);
  return 0;
}
