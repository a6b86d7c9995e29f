#include "tools/release/pack.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/base/scope_guard.h"
#include "internal/platform/file.h"
#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/releases/chunks.h"
#include "internal/releases/manifest.h"
#include "internal/releases/safe_path.h"
#include "internal/updater/extract.h"
#include "internal/zip/entry_rules.h"
#include "internal/zip/inflate.h"
#include "tools/release/files.h"
#include "tools/release/progress.h"
#include "tools/release/tree.h"
#include "tools/release/verify.h"

namespace updater::tool {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kUnixDirectory = 0040000;
constexpr unsigned kUnixRegular = 0100000;
constexpr std::uint32_t kDosDirectory = 0x10;
constexpr unsigned kExecutable = 0755;
constexpr unsigned kPlain = 0644;

// One file or directory to pack.
struct Item {
  std::string name;  // as stored: "/"-separated, a directory's with a final "/"
  fs::path path;
  EntryType type = EntryType::kRegular;
  bool executable = false;
  std::int64_t size = 0;
};

EntryType TypeOf(platform::FileType type) {
  switch (type) {
    case platform::FileType::kRegular:
      return EntryType::kRegular;
    case platform::FileType::kDirectory:
      return EntryType::kDirectory;
    case platform::FileType::kSymlink:
      return EntryType::kSymlink;
    case platform::FileType::kOther:
      break;
  }
  return EntryType::kSpecial;
}

// Whether `text` matches the glob `pattern` ("*" any run without "/", "?" one byte but "/").
bool Glob(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == text[t] || (pattern[p] == '?' && text[t] != '/'))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos && text[resume] != '/') {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Whether the entry `path` (relative, "/"-separated, `name` its last part)
// is left out.
bool LeftOut(std::string_view path, std::string_view name, bool directory, const std::vector<std::string>& ignore) {
  const std::string lower = LowerCaseName(name);
  for (std::string_view always : kLeftOut) {
    if (lower == LowerCaseName(always)) return true;
  }
  for (std::string_view pattern : ignore) {
    if (pattern.ends_with('/')) {
      if (!directory) continue;
      pattern.remove_suffix(1);
    }
    if (pattern.find('/') == std::string_view::npos ? Glob(pattern, name) : Glob(pattern, path)) return true;
  }
  return false;
}

// Everything below `root` that is not left out, links and special files
// included (never followed), in no particular order; what is left out goes
// to `left_out`. Stops early once there are more entries than an archive may hold.
std::expected<std::vector<Item>, Error> Walk(const fs::path& root, const std::vector<std::string>& ignore,
                                             std::vector<std::string>& left_out) {
  std::vector<Item> items;
  std::vector<std::pair<fs::path, std::string>> pending{{root, ""}};
  while (!pending.empty() && items.size() <= kMaxArchiveEntries) {
    auto [directory, prefix] = std::move(pending.back());
    pending.pop_back();
    platform::Listing listing = platform::ListDirectory(directory);
    if (listing.error) return Fail(*listing.error);
    for (const platform::DirEntry& entry : listing.entries) {
      Item item{.name = prefix + entry.name, .path = directory / entry.name, .type = TypeOf(entry.type)};
      if (LeftOut(item.name, entry.name, item.type == EntryType::kDirectory, ignore)) {
        left_out.push_back(item.name + (item.type == EntryType::kDirectory ? "/" : ""));
        continue;
      }
      if (item.type == EntryType::kDirectory) {
        pending.emplace_back(item.path, item.name + "/");
        item.name += "/";
      } else if (item.type == EntryType::kRegular) {
        auto info = platform::Stat(item.path, platform::FollowLinks::kNo);
        if (!info) return Fail(info.error());
        item.type = TypeOf(info->type);  // it may have changed since the listing
        item.executable = (info->mode & 0111) != 0;
        item.size = info->size;
      }
      items.push_back(std::move(item));
    }
  }
  return items;
}

// The updater's rules, applied in the order the archive will hold the entries.
Status CheckItems(const fs::path& directory, const std::vector<Item>& items, std::string_view platform) {
  if (items.size() > kMaxArchiveEntries) {
    return Fail(platform::PathText(directory) + ": too many archive entries (more than " +
                std::to_string(kMaxArchiveEntries) + ")");
  }
  EntryRules rules(platform);
  rules.reserve(items.size());
  std::int64_t total = 0;
  for (const Item& item : items) {
    auto checked = rules.Check(item.name, item.type);
    if (!checked) {
      std::string_view name = item.name;
      if (name.ends_with('/')) name.remove_suffix(1);
      if (releases::SafePath(name)) return Fail(checked.error());
      return Fail(checked.error().message() + ": " + UnsafeReason(item.name, name));
    }
    total += item.size;
  }
  // The release's top level becomes a version directory, which the updater shares with the release.
  std::vector<std::string> top;
  for (const Item& item : items) {
    std::string_view name = item.name;
    if (name.ends_with('/')) name.remove_suffix(1);
    if (name.find('/') == std::string_view::npos) top.emplace_back(name);
  }
  std::vector<std::string> required;
  for (const char* platform : {releases::kWindowsPlatform, releases::kMacPlatform}) {
    releases::Manifest manifest{.Platform = platform, .Entrypoint = EntrypointOf(platform)};
    for (std::string& name : RequiredNames(manifest)) required.push_back(std::move(name));
  }
  if (auto named = CheckTopLevelNames(top, required); !named) return Fail(named.error());
  if (total > releases::kMaxUnpackedSize) {
    return Fail(platform::PathText(directory) + ": archive exceeds unpacked limit (" + std::to_string(total) +
                " bytes of files, at most " + std::to_string(releases::kMaxUnpackedSize) + ")");
  }
  return {};
}

// The one time stamp of every entry. ZIP keeps local time without a zone and
// libzip converts with the local zone, so the instant is chosen to read as
// 2000-01-01 00:00 in whatever zone the tool runs: the bytes stay the same.
std::time_t FixedTime() {
  std::tm date{};
  date.tm_year = 2000 - 1900;
  date.tm_mon = 0;
  date.tm_mday = 1;
  date.tm_isdst = -1;
  return std::mktime(&date);
}

// Large files are deflated as libzip deflates the others (level 9, the most
// memory for matches), only chunk by chunk.
constexpr int kDeflateLevel = 9;
constexpr int kDeflateMemory = 9;
// The general purpose bits libzip gives an entry it deflates at level 9
// ("maximum compression"), so that every deflated entry says the same.
constexpr zip_uint16_t kMaximumCompression = 0x0002;
constexpr zip_uint16_t kCompressionBits = 0x0006;
constexpr std::size_t kPackBuffer = std::size_t{256} << 10;

// The data of a large file's entry, made before libzip writes the archive.
struct ChunkedData {
  bool stored = false;       // deflate saved nothing: the entry holds the file as it is
  std::uint64_t offset = 0;  // of the deflated bytes in the scratch file
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

// Owner of one raw deflate stream, which appends what it makes to a file.
class Deflater {
 public:
  Deflater() {
    ready_ = deflateInit2(&stream_, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, kDeflateMemory, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ready() const { return ready_; }
  std::uint64_t written() const { return stream_.total_out; }

  // Takes all of `in` and, with `flush`, writes out whatever that makes.
  [[nodiscard]] Status Deflate(std::span<const std::byte> in, int flush, platform::File& out) {
    // zlib never writes through next_in; its type only predates const.
    stream_.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    do {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
      stream_.avail_out = static_cast<uInt>(buffer_.size());
      if (deflate(&stream_, flush) == Z_STREAM_ERROR) return Fail(Error("deflate: stream error"));
      const std::size_t made = buffer_.size() - stream_.avail_out;
      if (auto wrote = out.Write(std::span(buffer_).first(made)); !wrote) return wrote;
    } while (stream_.avail_out == 0 || stream_.avail_in > 0);
    return {};
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
  std::vector<std::byte> buffer_ = std::vector<std::byte>(kPackBuffer);
};

// Deflates the file of `item` onto the end of `scratch`, which is `end`
// bytes long, with a full flush at every cut of the chunker: each chunk is
// then a byte range of the entry's data that decodes on its own, and a
// client that cuts the same file the same way can fetch just the chunks it
// lacks. When deflate saves nothing, the bytes are taken back and the entry
// stores the file, whose chunks are ranges too. Memory stays at two buffers
// whatever the file's size; `done` counts the bytes read.
std::expected<ChunkedData, Error> DeflateInChunks(const Item& item, platform::File& scratch, std::uint64_t end,
                                                  Progress& progress, std::int64_t& done, std::int64_t total) {
  auto file = platform::File::OpenRead(item.path);
  if (!file) return Fail(file.error());
  Deflater deflater;
  if (!deflater.ready()) return Fail(Error("deflate " + item.name + ": out of memory"));
  std::vector<std::byte> buffer(kPackBuffer);
  releases::Chunker chunker;
  ChunkedData data{.offset = end};
  bool cut = false;  // a chunk has ended: flush before the next byte, unless the file ends
  for (;;) {
    auto read = file->Read(buffer);
    if (!read) return Fail(read.error());
    if (*read == 0) break;
    std::span<const std::byte> rest(buffer.data(), *read);
    data.crc = Crc32(data.crc, rest);
    data.size += *read;
    while (!rest.empty()) {
      if (cut) {
        if (auto flushed = deflater.Deflate({}, Z_FULL_FLUSH, scratch); !flushed) return Fail(flushed.error());
      }
      const releases::Chunker::Cut piece = chunker.Feed(rest);
      if (auto taken = deflater.Deflate(rest.first(piece.length), Z_NO_FLUSH, scratch); !taken) {
        return Fail(taken.error());
      }
      rest = rest.subspan(piece.length);
      cut = piece.ends;
    }
    done += static_cast<std::int64_t>(*read);
    progress.Update(done, total);
  }
  if (auto finished = deflater.Deflate({}, Z_FINISH, scratch); !finished) return Fail(finished.error());
  data.compressed = deflater.written();
  if (data.compressed >= data.size) {
    data.stored = true;
    if (auto cut_back = scratch.Truncate(static_cast<std::int64_t>(end)); !cut_back) return Fail(cut_back.error());
  }
  return data;
}

// What libzip reads a large file's entry from: its deflated bytes in the
// scratch file, with the method, both sizes and the CRC-32 in its stat, from
// which libzip 1.7 copies the bytes as they are instead of deflating again.
// libzip opens the scratch file only once it writes the entry, after every
// large file is deflated.
class DeflatedSource {
 public:
  DeflatedSource(std::string scratch, const ChunkedData& data) : scratch_(std::move(scratch)), data_(data) {
    zip_error_init(&error_);
  }
  ~DeflatedSource() {
    if (file_ != nullptr) zip_source_free(file_);
    zip_error_fini(&error_);
  }
  DeflatedSource(const DeflatedSource&) = delete;
  DeflatedSource& operator=(const DeflatedSource&) = delete;

  static zip_int64_t Call(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    return static_cast<DeflatedSource*>(state)->Handle(data, length, command);
  }

 private:
  zip_int64_t Handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        file_ =
            zip_source_file_create(scratch_.c_str(), data_.offset, static_cast<zip_int64_t>(data_.compressed), &error_);
        if (file_ == nullptr) return -1;
        return zip_source_open(file_) < 0 ? Failed() : 0;
      case ZIP_SOURCE_READ: {
        const zip_int64_t read = zip_source_read(file_, data, length);
        return read < 0 ? Failed() : read;
      }
      case ZIP_SOURCE_CLOSE:
        zip_source_close(file_);
        zip_source_free(std::exchange(file_, nullptr));
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
        if (stat == nullptr) return -1;
        zip_stat_init(stat);
        stat->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
        stat->size = data_.size;
        stat->comp_size = data_.compressed;
        stat->comp_method = ZIP_CM_DEFLATE;
        stat->crc = data_.crc;
        return sizeof(*stat);
      }
      case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
        auto* attributes = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, length, &error_);
        if (attributes == nullptr) return -1;
        attributes->valid |= ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
        attributes->general_purpose_bit_flags = kMaximumCompression;
        attributes->general_purpose_bit_mask = kCompressionBits;
        return 0;
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_FREE:
        return 0;  // the writer owns this
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_READABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_GET_FILE_ATTRIBUTES);
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  // Keeps the scratch file's error for libzip to ask for.
  zip_int64_t Failed() {
    zip_error_t* error = zip_source_error(file_);
    zip_error_set(&error_, zip_error_code_zip(error), zip_error_code_system(error));
    return -1;
  }

  std::string scratch_;
  ChunkedData data_;
  zip_source_t* file_ = nullptr;
  zip_error_t error_;
};

// Owner of an archive being written (zip_t*). Close() writes it; an archive
// not closed is discarded, and nothing is left at its path.
class ZipWriter {
 public:
  ZipWriter() = default;
  ~ZipWriter() {
    if (zip_ != nullptr) zip_discard(zip_);
  }
  ZipWriter(ZipWriter&& other) noexcept
      : sources_(std::move(other.sources_)), zip_(std::exchange(other.zip_, nullptr)), path_(std::move(other.path_)) {}
  ZipWriter& operator=(ZipWriter&& other) noexcept {
    if (this != &other) {
      if (zip_ != nullptr) zip_discard(zip_);
      sources_ = std::move(other.sources_);
      zip_ = std::exchange(other.zip_, nullptr);
      path_ = std::move(other.path_);
    }
    return *this;
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  [[nodiscard]] static std::expected<ZipWriter, Error> Create(const fs::path& path) {
    int code = 0;
    zip_t* zip = zip_open(platform::PathText(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (zip == nullptr) {
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      Error result("zip " + platform::PathText(path) + ": " + zip_error_strerror(&error));
      zip_error_fini(&error);
      return Fail(std::move(result));
    }
    ZipWriter writer;
    writer.zip_ = zip;
    writer.path_ = platform::PathText(path);
    return writer;
  }

  // Adds `item`: a directory, a file that libzip deflates, or a large file
  // whose entry data `chunked` gives (in `scratch` unless stored).
  [[nodiscard]] Status Add(const Item& item, std::time_t mtime, const ChunkedData* chunked = nullptr,
                           const std::string& scratch = {}) {
    zip_int64_t index = -1;
    unsigned mode = 0;
    std::uint32_t dos = 0;
    if (item.type == EntryType::kDirectory) {
      index = zip_dir_add(zip_, item.name.c_str(), ZIP_FL_ENC_GUESS);
      mode = kUnixDirectory | kExecutable;
      dos = kDosDirectory;
    } else {
      zip_source_t* source = nullptr;
      if (chunked != nullptr && !chunked->stored) {
        auto state = std::make_unique<DeflatedSource>(scratch, *chunked);
        source = zip_source_function(zip_, &DeflatedSource::Call, state.get());
        if (source != nullptr) sources_.push_back(std::move(state));
      } else {
        source = zip_source_file(zip_, platform::PathText(item.path).c_str(), 0, -1);
      }
      if (source == nullptr) return Fail(Failure(item.name));
      index = zip_file_add(zip_, item.name.c_str(), source, ZIP_FL_ENC_GUESS);
      if (index < 0) {
        zip_source_free(source);
        return Fail(Failure(item.name));
      }
      const zip_int32_t method = chunked != nullptr && chunked->stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
      if (zip_set_file_compression(zip_, static_cast<zip_uint64_t>(index), method, 0) != 0) {
        return Fail(Failure(item.name));
      }
      mode = kUnixRegular | (item.executable ? kExecutable : kPlain);
    }
    if (index < 0) return Fail(Failure(item.name));
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_file_set_external_attributes(zip_, at, 0, ZIP_OPSYS_UNIX, (std::uint32_t{mode} << 16) | dos) != 0 ||
        zip_file_set_mtime(zip_, at, mtime, 0) != 0) {
      return Fail(Failure(item.name));
    }
    return {};
  }

  // Writes the archive (libzip reads the files now, into a temporary file
  // that it moves to the path at the end), showing how far it got of `total`
  // bytes of files on `progress`.
  [[nodiscard]] Status Close(Progress& progress, std::int64_t total) {
    if (zip_ == nullptr) return {};
    struct Watch {
      Progress* progress;
      std::int64_t total;
    } watch{&progress, total};
    zip_register_progress_callback_with_state(
        zip_, 0.001,
        [](zip_t*, double done, void* state) {
          const auto* watched = static_cast<Watch*>(state);
          watched->progress->Update(static_cast<std::int64_t>(done * static_cast<double>(watched->total)),
                                    watched->total);
        },
        nullptr, &watch);
    if (zip_close(zip_) != 0) {
      Error error = Failure("");
      zip_discard(zip_);
      zip_ = nullptr;
      return Fail(std::move(error));
    }
    zip_ = nullptr;
    return {};
  }

 private:
  Error Failure(const std::string& entry) const {
    std::string text = "zip " + path_ + ": ";
    if (!entry.empty()) text += entry + ": ";
    return Error(text + zip_strerror(zip_));
  }

  // Before zip_: libzip frees its sources, which use these, when it closes or discards.
  std::vector<std::unique_ptr<DeflatedSource>> sources_;
  zip_t* zip_ = nullptr;
  std::string path_;
};

// Whether `archive` would land inside `directory`, and so in the next pack of it.
bool Inside(const fs::path& archive, const fs::path& directory) {
  std::error_code ignored;
  const fs::path file = fs::weakly_canonical(fs::absolute(archive, ignored), ignored);
  const fs::path root = fs::weakly_canonical(fs::absolute(directory, ignored), ignored);
  auto [end, ignored_too] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return end == root.end();
}

}  // namespace

std::vector<std::string> ParseIgnore(std::string_view text) {
  std::vector<std::string> patterns;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.starts_with('/')) line.remove_prefix(1);
    if (line.empty() || line.starts_with('#')) continue;
    patterns.emplace_back(line);
  }
  return patterns;
}

std::expected<Packed, Error> Pack(const fs::path& directory, const fs::path& archive, const PackOptions& options) {
  auto info = platform::Stat(directory, platform::FollowLinks::kYes);
  if (!info) return Fail(info.error());
  if (info->type != platform::FileType::kDirectory) return Fail(platform::PathText(directory) + ": not a directory");
  if (Inside(archive, directory)) {
    return Fail(platform::PathText(archive) + ": the archive must not be inside the directory it packs");
  }

  std::vector<std::string> left_out;
  auto items = Walk(directory, options.ignore, left_out);
  if (!items) return Fail(items.error());
  // libzip deletes an archive without entries instead of writing one.
  if (items->empty()) return Fail(platform::PathText(directory) + ": nothing to pack");
  std::ranges::sort(*items, {}, &Item::name);
  if (auto checked = CheckItems(directory, *items, options.platform); !checked) return Fail(checked.error());

  // Files above kChunkedAbove are deflated into one scratch file beside the
  // archive before libzip writes it, and the scratch goes whatever happens
  // (after the writer, which reads it, is gone).
  std::int64_t large_total = 0;
  for (const Item& item : *items) {
    if (item.type == EntryType::kRegular && static_cast<std::uint64_t>(item.size) > releases::kChunkedAbove) {
      large_total += item.size;
    }
  }
  fs::path scratch_directory;
  const ScopeGuard remove_scratch([&] {
    if (!scratch_directory.empty()) (void)platform::RemoveAll(scratch_directory);
  });
  platform::File scratch;
  std::string scratch_path;
  if (large_total > 0) {
    const fs::path parent = archive.has_parent_path() ? archive.parent_path() : fs::path(".");
    auto made = platform::MakeUniqueDirectory(parent, TemporaryPrefix(archive), platform::Mode::kPrivateDirectory);
    if (!made) return Fail(made.error());
    scratch_directory = *made;
    auto created = platform::File::CreateExclusive(scratch_directory / "chunked", platform::Mode::kPrivateRecord);
    if (!created) return Fail(created.error());
    scratch = std::move(*created);
    scratch_path = platform::PathText(scratch.path());
  }

  auto writer = ZipWriter::Create(archive);
  if (!writer) return Fail(writer.error());
  const std::time_t mtime = FixedTime();
  Packed packed{.entries = items->size(), .left_out = std::move(left_out)};
  std::ranges::sort(packed.left_out);
  {
    Progress deflating("deflating the large files of " + platform::PathText(archive));
    std::int64_t large_done = 0;
    std::uint64_t scratch_end = 0;
    for (const Item& item : *items) {
      std::optional<ChunkedData> chunked;
      if (item.type == EntryType::kRegular && static_cast<std::uint64_t>(item.size) > releases::kChunkedAbove) {
        auto made = DeflateInChunks(item, scratch, scratch_end, deflating, large_done, large_total);
        if (!made) return Fail(made.error());
        chunked = *made;
        if (!chunked->stored) scratch_end += chunked->compressed;
      }
      if (auto added = writer->Add(item, mtime, chunked ? &*chunked : nullptr, scratch_path); !added) {
        return Fail(added.error());
      }
      packed.unpacked_size += item.size;
      packed.names.push_back(item.name);
    }
  }
  if (scratch.is_open()) {
    if (auto closed = scratch.Close(); !closed) return Fail(closed.error());
  }
  Progress progress("packing " + platform::PathText(archive));
  if (auto closed = writer->Close(progress, packed.unpacked_size); !closed) return Fail(closed.error());

  auto written = platform::Stat(archive, platform::FollowLinks::kYes);
  if (!written) return Fail(written.error());
  packed.archive_size = written->size;
  if (packed.archive_size > releases::kMaxArchiveSize) {
    (void)platform::Remove(archive);
    return Fail(platform::PathText(archive) + ": release size outside supported limits (" +
                std::to_string(packed.archive_size) + " bytes, at most " + std::to_string(releases::kMaxArchiveSize) +
                ")");
  }
  return packed;
}

}  // namespace updater::tool
