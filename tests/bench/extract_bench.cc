// Compares extract() with `unzip -q` and `bsdtar -xf` on two archives: one
// 1 GiB deflated file of mixed data, and 30000 small files in a few directory
// levels. Each tool runs as its own process under /usr/bin/time, in turns,
// several times, into a fresh directory each time; the medians of wall time
// and the peak resident memory are printed, with the ratio of extract() to the
// faster tool.
//
//   extract_bench [--dir DIR] [--runs N]
//
// The archives are made once in DIR (default /tmp/extract-bench) and kept.

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/updater/extract.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kBigSize = std::int64_t{1} << 30;
constexpr int kSmallFiles = 30000;
// Passed to extract() as its third argument. 4 GiB is above what either archive unpacks to: 1 GiB
// for the big one, and under 30000 x 8 KiB, about 234 MiB, for the small one.
constexpr std::int64_t kLimit = std::int64_t{1} << 32;

// Deterministic data in three kinds, block by block: random bytes (that do
// not compress), text made of words, and records of slowly rising numbers.
class MixedData {
 public:
  // The same seed gives the same bytes only for the same sequence of Fill() calls and sizes, since
  // the generator's state carries over from one call to the next.
  explicit MixedData(std::uint64_t seed) : random_(seed) {}

  // Replaces what `out` held with exactly `size` bytes, drawing a kind at random for each block of
  // up to 64 KiB. A size of 100000 gives blocks of 65536 and 34464 bytes; a size of 0 leaves `out`
  // empty and draws nothing.
  void Fill(std::string* out, std::size_t size) {
    out->clear();
    while (out->size() < size) {
      const std::size_t block = std::min<std::size_t>(size - out->size(), 64 << 10);
      switch (random_() % 3) {
        case 0:
          for (std::size_t i = 0; i < block; i += 8) {
            const std::uint64_t value = random_();
            // The last value is cut to fit, so a block of 13 bytes takes 8 and then 5.
            out->append(reinterpret_cast<const char*>(&value), std::min<std::size_t>(8, block - i));
          }
          break;
        case 1: {
          static constexpr std::string_view kWords[] = {"storm ", "quell ", "level ", "wave ",  "tower ",
                                                        "enemy ", "spawn ", "north ", "gold ",  "shield ",
                                                        "arrow ", "mage ",  "keep ",  "river ", "stone\n"};
          const std::size_t end = out->size() + block;
          while (out->size() < end) {
            const std::string_view word = kWords[random_() % std::size(kWords)];
            // substr() cuts the last word at `end`, which keeps the block at its exact length.
            out->append(word.substr(0, end - out->size()));
          }
          break;
        }
        default: {
          std::uint32_t value = static_cast<std::uint32_t>(random_());
          for (std::size_t i = 0; i < block; i += 4) {
            // Steps of 0 to 15 leave the high bytes of neighbouring records mostly equal, which
            // gives deflate something to find. The unsigned sum may wrap.
            value += static_cast<std::uint32_t>(random_() % 16);
            out->append(reinterpret_cast<const char*>(&value), std::min<std::size_t>(4, block - i));
          }
        }
      }
    }
  }

 private:
  std::mt19937_64 random_;
};

// Returns `ok` unchanged so that calls chain with &&. When zip_open fails there is no handle to
// ask for a message, hence the null case.
bool Check(bool ok, zip_t* zip, const char* what) {
  if (!ok) std::cerr << what << ": " << (zip ? zip_strerror(zip) : "failed") << "\n";
  return ok;
}

// One deflated entry "pack.bin" of kBigSize mixed bytes.
bool MakeBigArchive(const fs::path& path, const fs::path& scratch) {
  {
    // The enclosing block closes this stream, so the scratch file is flushed before libzip reads
    // it.
    std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
    MixedData data(1);
    std::string block;
    // Pieces of 16 MiB, 64 in all, keep the whole file out of memory.
    for (std::int64_t written = 0; written < kBigSize; written += std::ssize(block)) {
      data.Fill(&block, static_cast<std::size_t>(std::min<std::int64_t>(kBigSize - written, 16 << 20)));
      out.write(block.data(), std::ssize(block));
    }
    if (!out) return false;
  }
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!Check(zip != nullptr, nullptr, "zip_open")) return false;
  // Offset 0 and length -1 take the whole file. libzip reads it only in zip_close, so the scratch
  // file must stay until then.
  zip_source_t* source = zip_source_file(zip, scratch.c_str(), 0, -1);
  // The first entry of a new archive gets index 0. If adding fails, && skips zip_close.
  const bool ok = Check(source && zip_file_add(zip, "pack.bin", source, 0) == 0, zip, "add pack.bin") &&
                  Check(zip_close(zip) == 0, zip, "zip_close");
  // A failed zip_close leaves the handle open, so it still has to be discarded; a successful one
  // has already freed it.
  if (!ok) zip_discard(zip);
  fs::remove(scratch);
  return ok;
}

// kSmallFiles deflated files of 0 to 8 KiB in three directory levels.
bool MakeSmallArchive(const fs::path& path) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!Check(zip != nullptr, nullptr, "zip_open")) return false;
  MixedData data(2);
  std::mt19937 random(3);
  // Sized once up front so that no string moves while libzip holds pointers into it.
  std::vector<std::string> contents(kSmallFiles);  // alive until zip_close
  bool ok = true;
  for (int i = 0; i < kSmallFiles && ok; ++i) {
    // 12 x 7 gives 84 leaf directories, and the running number keeps names unique: 100 becomes
    // assets/d4/e2/file100.dat.
    const std::string name =
        "assets/d" + std::to_string(i % 12) + "/e" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".dat";
    data.Fill(&contents[i], random() % (8 << 10));
    // The final 0 leaves the buffer's ownership with `contents`; libzip neither copies nor frees
    // it.
    zip_source_t* source = zip_source_buffer(zip, contents[i].data(), contents[i].size(), 0);
    ok = Check(source && zip_file_add(zip, name.c_str(), source, 0) >= 0, zip, "add");
  }
  ok = ok && Check(zip_close(zip) == 0, zip, "zip_close");
  if (!ok) zip_discard(zip);
  return ok;
}

// Keeps spaces and shell characters in the path literal; the path itself must hold no single
// quote.
std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

struct Sample {
  double seconds = 0;
  long peak_kib = 0;
};

// Runs `command` under /usr/bin/time; nothing on failure.
std::optional<Sample> Measure(const std::string& command, const fs::path& report) {
  // %e is the elapsed seconds and %M the peak resident KiB. time exits with the command's own
  // status, so a failing tool shows up in system()'s result.
  const std::string line = "/usr/bin/time -f '%e %M' -o " + Quote(report) + " " + command;
  if (std::system(line.c_str()) != 0) {
    std::cerr << "failed: " << command << "\n";
    return std::nullopt;
  }
  Sample sample;
  std::ifstream in(report);
  in >> sample.seconds >> sample.peak_kib;
  if (!in) return std::nullopt;
  return sample;
}

// Sorts its own copy. An even count averages the middle two: 3, 1, 2, 4 gives 2.5. `values` must
// not be empty.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Tool {
  std::string name;
  std::string command;  // with {A} for the archive and {D} for the destination
  std::vector<double> seconds;
  // The highest peak over all runs, not a median.
  long peak_kib = 0;
};

// Both placeholders must be present: replace() throws when find() returns npos.
std::string Fill(std::string text, const fs::path& archive, const fs::path& destination) {
  text.replace(text.find("{A}"), 3, Quote(archive));
  text.replace(text.find("{D}"), 3, Quote(destination));
  return text;
}

// `units` is the work in one extraction, so units / median is the printed rate: 1073.7 MB in 2 s
// prints 537 MB/s. Stops at the first run that fails.
bool Compare(const std::string& label, const fs::path& archive, const fs::path& dir, const std::string& self, int runs,
             double units, const char* unit) {
  std::vector<Tool> tools = {
      {"extract", Quote(self) + " --extract {A} {D}", {}, 0},
      {"unzip -q", "unzip -q {A} -d {D}", {}, 0},
      {"bsdtar -xf", "bsdtar -xf {A} -C {D}", {}, 0},
  };
  const fs::path destination = dir / "out";
  for (int run = 0; run < runs; ++run) {
    for (std::size_t turn = 0; turn < tools.size(); ++turn) {
      // Run 0 goes 0, 1, 2; run 1 goes 1, 2, 0; run 2 goes 2, 0, 1.
      Tool& tool = tools[(turn + run) % tools.size()];  // rotate who goes first
      fs::remove_all(destination);
      fs::create_directories(destination);
      // Writes out what the previous tool and the cleanup left dirty, so that the next tool is not
      // timed while that is still going on.
      if (std::system("sync") != 0) return false;
      const auto sample = Measure(Fill(tool.command, archive, destination), dir / "time.txt");
      if (!sample) return false;
      tool.seconds.push_back(sample->seconds);
      tool.peak_kib = std::max(tool.peak_kib, sample->peak_kib);
    }
  }
  fs::remove_all(destination);

  std::printf("\n%s (%d runs, medians)\n", label.c_str(), runs);
  double fastest_tool = 1e300;
  for (const Tool& tool : tools) {
    const double median = Median(tool.seconds);
    if (tool.name != "extract") fastest_tool = std::min(fastest_tool, median);
    std::printf("  %-11s %7.3f s  %9.0f %s  peak %6ld KiB\n", tool.name.c_str(), median, units / median, unit,
                tool.peak_kib);
  }
  // Relies on extract being the first entry of `tools`. A ratio of 0.80 means it took 80% of the
  // faster tool's time.
  std::printf("  extract / faster tool: %.2f (at most 1.00 wanted)\n", Median(tools[0].seconds) / fastest_tool);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The mode Compare() starts this same binary in, so extract() is measured as a separate process
  // like the others. Exit status 1 makes Measure() report the run as failed.
  if (argc == 4 && std::string_view(argv[1]) == "--extract") {
    const auto status = updater::extract(argv[2], argv[3], kLimit, "windows-amd64");
    if (!status) {
      std::cerr << status.error().message() << "\n";
      return 1;
    }
    return 0;
  }
  fs::path dir = "/tmp/extract-bench";
  int runs = 5;
  // Flags are read in pairs; unknown ones and a last one without a value are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--dir") dir = argv[i + 1];
    if (std::string_view(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
  }
  fs::create_directories(dir);
  const fs::path big = dir / "big.zip";
  const fs::path small = dir / "small.zip";
  // Only existence is checked, so after a change to the generators or sizes the old archives must
  // be deleted by hand.
  if (!fs::exists(big)) {
    std::printf("making %s\n", big.c_str());
    if (!MakeBigArchive(big, dir / "pack.tmp")) return 1;
  }
  if (!fs::exists(small)) {
    std::printf("making %s\n", small.c_str());
    if (!MakeSmallArchive(small)) return 1;
  }
  const std::string self = fs::absolute(argv[0]).string();
  std::printf("archives: %s (%.0f MiB), %s (%.0f MiB)\n", big.c_str(), fs::file_size(big) / 1048576.0, small.c_str(),
              fs::file_size(small) / 1048576.0);
  if (!Compare("1 GiB deflated file of mixed data", big, dir, self, runs, kBigSize / 1e6, "MB/s")) return 1;
  if (!Compare("30000 small files", small, dir, self, runs, kSmallFiles, "files/s")) return 1;
  return 0;
}
