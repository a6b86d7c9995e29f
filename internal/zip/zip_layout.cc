/*
 * Reads a ZIP's central directory from the raw file and checks it against libzip's view of the
 * same archive. ReadLayout searches the file's tail for end records; for each candidate,
 * ReadDirectory follows it, through the ZIP64 records if needed, to the directory, which
 * ParseCentralDirectory splits into entries. SameEntries then compares these with libzip's, and
 * LaidApart makes sure that their data do not overlap. Parsing failures travel as empty optionals,
 * and ReadLayout turns them into one archive error.
 */
#include "internal/zip/zip_layout.h"

#include <zip.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/zip/entry_rules.h"

#include "internal/platform/fs.h"
#include "internal/platform/path.h"

namespace updater {

namespace {

constexpr std::uint64_t kCentralHeaderSize = 46;
constexpr std::uint64_t kEndRecordSize = 22;
constexpr std::uint64_t kLocatorSize = 20;
constexpr std::uint64_t kEnd64RecordSize = 56;
// The end record holds its comment's length in two bytes, so no comment can be longer than this.
constexpr std::uint64_t kMaxCommentSize = 0xFFFF;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::string_view kLocalMagic("PK\3\4", 4);
constexpr std::string_view kCentralMagic("PK\1\2", 4);
constexpr std::string_view kEndMagic("PK\5\6", 4);
constexpr std::string_view kLocatorMagic("PK\6\7", 4);
constexpr std::string_view kEnd64Magic("PK\6\6", 4);

// Little-endian fields of a record; reads past its end give nothing.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : bytes_(bytes) {}
  std::optional<std::uint64_t> Get(std::size_t offset, std::size_t width) const {
    // Comparing with the remainder after the first test avoids adding offset and width, a sum that
    // could wrap.
    if (offset > bytes_.size() || width > bytes_.size() - offset) return std::nullopt;
    std::uint64_t value = 0;
    // Goes from the last byte to the first, since the lowest byte is stored first: the bytes 34 12
    // (hex) give 0x12, then 0x1234.
    for (std::size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes_[offset + i]);
    return value;
  }

 private:
  std::string_view bytes_;
};

// `end` is the file position of a possible end record. Whatever does not fit gives nothing, so
// that ReadLayout can go on to the next candidate.
std::optional<CentralDirectory> ReadDirectory(RawFile& file, std::uint64_t end, std::uint64_t expected_count) {
  const auto record = file.Read(end, kEndRecordSize);
  if (!record) return std::nullopt;
  // Read returned all 22 bytes, so the fixed offsets below exist and the optionals can be
  // dereferenced unchecked.
  const Fields fields(*record);
  std::uint64_t count = *fields.Get(10, 2);
  std::uint64_t size = *fields.Get(12, 4);
  std::uint64_t offset = *fields.Get(16, 4);
  // One field of all ones is enough to switch to ZIP64, and then all three values come from the
  // larger record.
  if (count == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
    // ZIP64: the locator just before the end record points at the larger record.
    const auto locator = end >= kLocatorSize ? file.Read(end - kLocatorSize, kLocatorSize) : std::nullopt;
    if (!locator || !locator->starts_with(kLocatorMagic)) return std::nullopt;
    const auto record64 = file.Read(*Fields(*locator).Get(8, 8), kEnd64RecordSize);
    if (!record64 || !record64->starts_with(kEnd64Magic)) return std::nullopt;
    const Fields fields64(*record64);
    count = *fields64.Get(32, 8);
    size = *fields64.Get(40, 8);
    offset = *fields64.Get(48, 8);
  }
  // Every record takes at least its fixed part; a count past that is a lie.
  if (count != expected_count || count > size / kCentralHeaderSize) return std::nullopt;
  // Offset and size come from the file itself; Read compares them with the file's length before it
  // allocates anything.
  auto bytes = file.Read(offset, size);
  if (!bytes) return std::nullopt;
  auto entries = ParseCentralDirectory(*bytes, count);
  if (!entries) return std::nullopt;
  return CentralDirectory{.offset = offset, .bytes = std::move(*bytes), .entries = std::move(*entries)};
}

// Whether `directory` lists the entries of `archive` as libzip sees them.
bool SameEntries(const ZipArchive& archive, const CentralDirectory& directory) {
  // Equal counts come first, because the loop uses libzip's indexes on our own vector.
  if (directory.entries.size() != archive.size()) return false;
  for (std::uint64_t index = 0; index < archive.size(); ++index) {
    const auto entry = archive.entry(index);
    const CentralEntry& record = directory.entries[index];
    std::string name = record.name;
    // Only this copy is changed for the comparison; the record keeps its zero bytes, which
    // CheckLayout hands on to its caller.
    std::replace(name.begin(), name.end(), '\0', ' ');  // as libzip reads names
    if (!entry || entry->name != name || entry->size != record.size ||
        entry->compressed_size != record.compressed_size || entry->crc != record.crc) {
      return false;
    }
  }
  return true;
}

}  // namespace

RawFile::~RawFile() {
  // A moved-from RawFile has no source left. One that does has been opened too, since Open clears
  // source_ when opening fails, so the close here matches an open.
  if (source_ == nullptr) return;
  zip_source_close(source_);
  zip_source_free(source_);
}

std::optional<RawFile> RawFile::Open(const std::filesystem::path& path) {
  auto native = platform::NativePathText("zip", path);
  if (!native) return std::nullopt;
  RawFile file;
  zip_error_t error;
  zip_error_init(&error);
  file.source_ = zip_source_file_create(native->c_str(), 0, -1, &error);
  zip_error_fini(&error);
  if (file.source_ == nullptr) return std::nullopt;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_open(file.source_) != 0) {
    zip_source_free(std::exchange(file.source_, nullptr));
    return std::nullopt;
  }
  // Without a known size Read could not check its ranges, so such a source is refused; the
  // destructor then closes and frees it.
  if (zip_source_stat(file.source_, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) return std::nullopt;
  file.size_ = stat.size;
  return file;
}

std::optional<std::string> RawFile::Read(std::uint64_t offset, std::uint64_t length) {
  // In a file of 100 bytes, offset 90 with length 20 fails because only 10 remain. The check comes
  // before the allocation, so a false length cannot ask for more memory than the file's size.
  if (offset > size_ || length > size_ - offset) return std::nullopt;
  std::string bytes(length, '\0');
  if (zip_source_seek(source_, static_cast<zip_int64_t>(offset), SEEK_SET) != 0) return std::nullopt;
  std::size_t done = 0;
  // A read may deliver less than asked, so it repeats until the buffer is full; an early end or an
  // error gives nothing rather than a partial result.
  while (done < bytes.size()) {
    const zip_int64_t got = zip_source_read(source_, bytes.data() + done, bytes.size() - done);
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

void AddToSummary(releases::EntryPageSummary& summary, const CentralEntry& record,
                  const releases::Sha256Digest& digest) {
  const EntryMode mode = ModeFromAttributes(record.host, record.external);
  const bool slash = record.name.ends_with('/');
  // Either sign makes a directory: a trailing slash or the type in the attributes. "a/b/" is added
  // as "a/b", and a directory's size counts as 0 whatever its record says.
  const bool directory = slash || mode.type == EntryType::kDirectory;
  summary.Add(std::string_view(record.name).substr(0, record.name.size() - (slash ? 1 : 0)),
              releases::KindForSummary(directory, (mode.permissions & 0111) != 0), directory ? 0 : record.size, digest);
}

std::optional<std::vector<CentralEntry>> ParseCentralDirectory(std::string_view bytes, std::uint64_t count) {
  // Bounds the reserve below by the bytes at hand: 100 bytes hold at most two records of 46, so a
  // count of 3 is refused.
  if (count > bytes.size() / kCentralHeaderSize) return std::nullopt;
  std::vector<CentralEntry> entries;
  entries.reserve(count);
  std::string_view rest = bytes;
  for (std::uint64_t i = 0; i < count; ++i) {
    const Fields header(rest);
    // Once 46 bytes are certain, every fixed field can be read; the last one used ends exactly
    // there (42 + 4).
    if (!rest.starts_with(kCentralMagic) || rest.size() < kCentralHeaderSize) return std::nullopt;
    const std::uint64_t name_size = *header.Get(28, 2);
    const std::uint64_t extra_size = *header.Get(30, 2);
    const std::uint64_t comment_size = *header.Get(32, 2);
    // Three two-byte lengths on top of 46 give at most 196651, so the total also fits the 32-bit
    // record_size.
    const std::uint64_t total = kCentralHeaderSize + name_size + extra_size + comment_size;
    if (total > rest.size()) return std::nullopt;
    CentralEntry entry{.name = std::string(rest.substr(kCentralHeaderSize, name_size)),
                       .size = *header.Get(24, 4),
                       .compressed_size = *header.Get(20, 4),
                       .local_offset = *header.Get(42, 4),
                       .crc = static_cast<std::uint32_t>(*header.Get(16, 4)),
                       .method = static_cast<std::uint16_t>(*header.Get(10, 2)),
                       .flags = static_cast<std::uint16_t>(*header.Get(8, 2)),
                       .host = static_cast<std::uint8_t>(*header.Get(5, 1)),
                       .external = static_cast<std::uint32_t>(*header.Get(38, 4)),
                       .record_size = static_cast<std::uint32_t>(total)};
    // ZIP64 extra field: the 64-bit values of the fields that hold all ones, in this order.
    std::string_view extra = rest.substr(kCentralHeaderSize + name_size, extra_size);
    while (extra.size() >= 4) {
      const Fields field(extra);
      const std::uint64_t id = *field.Get(0, 2);
      // A length beyond the extra data is cut to what remains: with 10 bytes left and 20 claimed,
      // 6 are used, and the loop ends after them.
      const std::uint64_t length = std::min<std::uint64_t>(*field.Get(2, 2), extra.size() - 4);
      if (id == kZip64ExtraId) {
        const Fields values(extra.substr(4, length));
        std::size_t at = 0;
        for (std::uint64_t* value : {&entry.size, &entry.compressed_size, &entry.local_offset}) {
          // Only fields of all ones take a value. If size and local_offset are such but
          // compressed_size is not, size reads at 0 and local_offset at 8. A missing value refuses
          // the whole directory.
          if (*value != 0xFFFFFFFF) continue;
          const auto wide = values.Get(at, 8);
          if (!wide) return std::nullopt;
          *value = *wide;
          at += 8;
        }
        // Only the first ZIP64 field counts; later ones are not looked at.
        break;
      }
      extra.remove_prefix(4 + length);
    }
    entries.push_back(std::move(entry));
    rest.remove_prefix(total);
  }
  return entries;
}

std::optional<LocalHeader> ParseLocalHeader(std::string_view bytes) {
  // The exact size guarantees that all the fields read below are present.
  if (bytes.size() != kLocalHeaderSize || !bytes.starts_with(kLocalMagic)) return std::nullopt;
  const Fields fields(bytes);
  return LocalHeader{.method = static_cast<std::uint16_t>(*fields.Get(8, 2)),
                     .name_size = *fields.Get(26, 2),
                     .extra_size = *fields.Get(28, 2)};
}

std::uint64_t EntrySpanEnd(const CentralEntry& entry) {
  // An entry at 100 with a 5-byte name and 20 bytes of data ends at 100 + 30 + 5 + 20 = 155.
  return entry.local_offset + kLocalHeaderSize + entry.name.size() + entry.compressed_size;
}

bool LaidApart(std::span<const CentralEntry> entries, std::uint64_t directory_offset) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // first byte, one past the last
  spans.reserve(entries.size());
  for (const CentralEntry& entry : entries) {
    const std::uint64_t end = EntrySpanEnd(entry);
    if (end < entry.local_offset || end > directory_offset) return false;  // also catches a wrap
    spans.emplace_back(entry.local_offset, end);
  }
  // The directory may list entries in another order than their data have in the file. Sorted by
  // start, comparing neighbours is enough: 0-50 and 50-90 pass, 0-50 and 40-90 do not. Gaps are
  // allowed, since local extra fields are not counted in the spans.
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) return false;
  }
  return true;
}

std::expected<CentralDirectory, Error> ReadLayout(const ZipArchive& archive, const std::filesystem::path& path) {
  const Error inconsistent = archive.error("", ZIP_ER_INCONS);
  auto file = RawFile::Open(path);
  if (!file) return Fail(inconsistent);
  // The end record lies within the last 22 bytes plus the longest comment.
  // Of the places that look like one, those whose directory lists what
  // libzip lists must all be laid out soundly, whichever libzip chose.
  const std::uint64_t tail_size = std::min(file->size(), kEndRecordSize + kMaxCommentSize);
  // tail_size is never more than the file's size, so the subtraction cannot wrap for a small file.
  const auto tail = file->Read(file->size() - tail_size, tail_size);
  if (!tail) return Fail(inconsistent);
  std::optional<CentralDirectory> chosen;
  // The search moves on by one byte after each hit, as the same four bytes may also occur in a
  // comment or in other data.
  for (std::size_t at = tail->find(kEndMagic); at != std::string::npos; at = tail->find(kEndMagic, at + 1)) {
    // `at` counts from the start of the tail. In a file of 100000 bytes the tail of 65557 starts
    // at 34443, so a hit at 65535 lies at 99978, exactly 22 bytes before the end.
    auto directory = ReadDirectory(*file, file->size() - tail_size + at, archive.size());
    // A candidate that cannot be read or lists other entries is merely passed over, whereas one
    // that matches libzip but overlaps fails the whole archive.
    if (!directory || !SameEntries(archive, *directory)) continue;
    if (!LaidApart(directory->entries, directory->offset)) return Fail(inconsistent);
    // The first match in file order is returned, but the loop continues so that later matches are
    // checked as well.
    if (!chosen) chosen = std::move(directory);
  }
  if (!chosen) return Fail(inconsistent);
  return std::move(*chosen);
}

std::expected<std::vector<std::string>, Error> CheckLayout(const ZipArchive& archive,
                                                           const std::filesystem::path& path) {
  auto directory = ReadLayout(archive, path);
  if (!directory) return Fail(directory.error());
  std::vector<std::string> names;
  names.reserve(directory->entries.size());
  // The names can be moved out because the directory is local and dropped on return.
  for (CentralEntry& entry : directory->entries) names.push_back(std::move(entry.name));
  return names;
}

}  // namespace updater
