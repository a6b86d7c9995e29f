// extract on archive bytes.
//
// The input is written as the archive beside an empty destination and
// unpacked with a budget picked from the input's hash. Whatever the bytes,
// afterwards the scratch directory holds only the archive and the
// destination; below the destination are only directories (0755) and
// regular files (0644 or 0755) under safe names, never a link or anything
// special; and the files hold at most the budget plus one byte together,
// at most the budget when extract reported success.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/releases/safe_path.h"
#include "internal/updater/extract.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace updater::fuzz {
namespace {

namespace fs = std::filesystem;

std::int64_t PickLimit(std::string_view data) {
  std::uint64_t hash = 1469598103934665603u;  // FNV-1a
  for (const char c : data) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
  switch (hash % 4) {
    case 0: return 1;
    case 1: return static_cast<std::int64_t>(1 + hash % 4096);
    case 2: return 1 << 16;
    default: return 4 << 20;
  }
}

void Run(std::string_view data) {
  const fs::path& root = ScratchDirectory();
  const fs::path archive = root / "release.zip";
  const fs::path destination = root / "payload";
  std::error_code error;
  fs::remove_all(destination, error);
  FUZZ_CHECK(fs::create_directory(destination, error), "cannot make the destination");
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    FUZZ_CHECK(out.good(), "cannot write the archive");
  }

  const std::int64_t limit = PickLimit(data);
  const Status extracted = extract(archive, destination, limit);
  const std::string outcome = "limit " + std::to_string(limit) + ": " + (extracted ? "ok" : extracted.error().message());

  std::size_t beside = 0;
  for (const auto& item : fs::directory_iterator(root)) {
    ++beside;
    FUZZ_CHECK(item.path() == archive || item.path() == destination, item.path().string());
  }
  FUZZ_CHECK(beside == 2, outcome);

  std::uintmax_t bytes = 0;
  for (auto it = fs::recursive_directory_iterator(destination); it != fs::recursive_directory_iterator(); ++it) {
    const fs::file_status status = it->symlink_status();
    const std::string name = fs::relative(it->path(), destination).generic_string();
    FUZZ_CHECK(releases::SafePath(name), name + " / " + outcome);
    const auto mode = static_cast<unsigned>(status.permissions()) & 07777;
    if (fs::is_directory(status)) {
      FUZZ_CHECK(mode == 0755, name + " / " + outcome);
    } else {
      FUZZ_CHECK(fs::is_regular_file(status), "not a directory nor a regular file: " + name + " / " + outcome);
      FUZZ_CHECK(mode == 0644 || mode == 0755, name + " / " + outcome);
      bytes += fs::file_size(it->path());
    }
  }
  FUZZ_CHECK(bytes <= static_cast<std::uintmax_t>(limit) + 1, std::to_string(bytes) + " bytes, " + outcome);
  if (extracted) FUZZ_CHECK(bytes <= static_cast<std::uintmax_t>(limit), std::to_string(bytes) + " bytes, " + outcome);
}

}  // namespace
}  // namespace updater::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  updater::fuzz::Run(updater::fuzz::Text(data, size));
  return 0;
}
