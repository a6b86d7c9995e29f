// extract on archive bytes.
//
// The first byte picks what the rest of the input is: the archive's bytes, or
// a description of entries (names made of tricky elements, data, method, host
// system, attributes) that libzip writes as an archive, with a few bytes then
// changed; the second reaches the entry rules and the copying far more often.
// The archive lies beside an empty destination and is unpacked with a budget
// picked from the input's hash. Whatever the bytes,
// afterwards the scratch directory holds only the archive and the
// destination; below the destination are only directories (0755) and
// regular files (0644 or 0755) under safe names, never a link or anything
// special; and the files hold at most the budget plus one byte together,
// at most the budget when extract reported success.

#include <fuzzer/FuzzedDataProvider.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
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
    case 0:
      return 1;
    case 1:
      return static_cast<std::int64_t>(1 + hash % 4096);
    case 2:
      return 1 << 16;
    default:
      return 4 << 20;
  }
}

void WriteFile(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  FUZZ_CHECK(out.good(), "cannot write the archive");
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Name elements that the rules treat specially, and some that they do not.
constexpr std::string_view kElements[] = {
    "a",
    "A",
    "b",
    "..",
    ".",
    "",
    "...",
    "..a",
    "CON",
    "con.txt",
    "Aux",
    "COM1",
    "lpt9.log",
    "COM10",
    "x.",
    "x ",
    " x",
    "\xc3\x84",
    "\xc3\xa4",
    "\xe2\x84\xaa",
    "k",
    "\xcf\x82",
    "\xcf\x83",
    "\xff",
    "\xef\xbf\xbd",
    "a\\b",
    "C:",
    "link",
    "Quellstorm.exe",
};

// Type and permission bits of UNIX entries.
constexpr std::uint32_t kModes[] = {0100644, 0100755, 040755, 0120777, 010644, 020644, 060644, 0140755, 0, 0170000};

// Writes an archive described by `input` to `path` with libzip, then changes a few of its bytes.
void WriteDescribed(FuzzedDataProvider& input, const fs::path& path) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  FUZZ_CHECK(zip != nullptr, "zip_open");
  std::list<std::string> data;  // alive until zip_close has written it
  const int entries = input.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < entries; ++i) {
    std::string name;
    const int elements = input.ConsumeIntegralInRange(1, 3);
    for (int e = 0; e < elements; ++e) {
      if (e > 0) name += '/';
      name +=
          input.ConsumeBool() ? std::string(input.PickValueInArray(kElements)) : input.ConsumeRandomLengthString(12);
    }
    if (input.ConsumeBool()) name += '/';
    std::string& bytes = data.emplace_back();
    if (input.ConsumeBool()) {
      bytes.assign(input.ConsumeIntegralInRange<std::size_t>(0, 1 << 17),
                   static_cast<char>(input.ConsumeIntegral<char>()));
    } else {
      bytes = input.ConsumeRandomLengthString(256);
    }
    const bool deflate = input.ConsumeBool();
    const std::uint8_t host = input.PickValueInArray({0, 3, 11, 14, 19, 10});
    const std::uint32_t external = host == 3 || host == 19
                                       ? (input.PickValueInArray(kModes) | input.ConsumeIntegralInRange(0, 0777)) << 16
                                       : input.PickValueInArray({0x20u, 0x10u, 0x01u, 0x21u, 0x11u});
    zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    const zip_int64_t index = source ? zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_RAW) : -1;
    if (index < 0) {
      zip_source_free(source);
      continue;  // a name libzip will not write twice
    }
    FUZZ_CHECK(zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                        0) == 0 &&
                   zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, host, external) == 0,
               zip_strerror(zip));
  }
  if (zip_close(zip) != 0) zip_discard(zip);
  // libzip writes no file for an archive without entries.
  std::string bytes = fs::exists(path) ? ReadFile(path) : std::string();
  const int patches = input.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < patches && !bytes.empty(); ++i) {
    bytes[input.ConsumeIntegral<std::uint32_t>() % bytes.size()] = static_cast<char>(input.ConsumeIntegral<char>());
  }
  WriteFile(path, bytes);
}

void Run(const std::uint8_t* input_data, std::size_t size) {
  const fs::path& root = ScratchDirectory();
  const fs::path archive = root / "release.zip";
  const fs::path destination = root / "payload";
  std::error_code error;
  fs::remove_all(destination, error);
  FUZZ_CHECK(fs::create_directory(destination, error), "cannot make the destination");
  const std::string_view data = Text(input_data, size);
  if (size > 0 && input_data[0] == 'D') {
    FuzzedDataProvider input(input_data + 1, size - 1);
    WriteDescribed(input, archive);
  } else {
    WriteFile(archive, data);
  }

  const std::int64_t limit = PickLimit(data);
  const Status extracted = extract(archive, destination, limit, "windows-amd64");
  const std::string outcome =
      "limit " + std::to_string(limit) + ": " + (extracted ? "ok" : extracted.error().message());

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
  updater::fuzz::Run(data, size);
  return 0;
}
