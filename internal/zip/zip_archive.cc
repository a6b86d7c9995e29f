/*
 * Opens ZIP archives through libzip and streams the data of single entries, decoded and checked
 * here. ZipArchive::Open gives the archive, entry() copies a directory record out of it, and
 * EntryData::Open or FromSource turns such a record into a stream. Each Read draws stored bytes
 * through ReadInput, inflates them if the entry is deflated, then counts and checksums the result;
 * the Read that meets the end compares both with the record. The input buffer and inflater belong
 * to the EntryDecoder, so opening another deflated entry with the same decoder ends the use of the
 * earlier one.
 */
#include "internal/zip/zip_archive.h"

#include <algorithm>
#include <utility>

#include "internal/platform/fs.h"
#include "internal/platform/path.h"

namespace updater {

namespace {

// Compressed bytes read from the archive at a time.
constexpr std::size_t kInputChunk = std::size_t{256} << 10;

// A zip_error_t that frees itself.
class ZipErrorValue {
 public:
  ZipErrorValue() { zip_error_init(&error_); }
  explicit ZipErrorValue(int code) { zip_error_init_with_code(&error_, code); }
  ~ZipErrorValue() { zip_error_fini(&error_); }
  ZipErrorValue(const ZipErrorValue&) = delete;
  ZipErrorValue& operator=(const ZipErrorValue&) = delete;
  zip_error_t* get() { return &error_; }

 private:
  zip_error_t error_;
};

// zip_error_strerror returns text that the error owns, so the message copies it before the
// caller's error is finalised.
std::string Describe(const std::string& path, const std::string& entry_name, zip_error_t* error) {
  std::string message = "zip " + path + ": ";
  if (!entry_name.empty()) message += entry_name + ": ";
  return message + zip_error_strerror(error);
}

}  // namespace

ZipFile::~ZipFile() { (void)close(); }

ZipFile& ZipFile::operator=(ZipFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    // release() empties `other`, so exactly one owner closes the handle.
    file_ = other.release();
  }
  return *this;
}

zip_file_t* ZipFile::release() { return std::exchange(file_, nullptr); }

int ZipFile::close() {
  // The handle is given up before it is closed, so a second close(), or the destructor after it,
  // finds null and does nothing.
  zip_file_t* file = release();
  return file != nullptr ? zip_fclose(file) : 0;
}

ZipArchive::~ZipArchive() { (void)close(); }

ZipArchive::ZipArchive(ZipArchive&& other) noexcept : zip_(other.release()), path_(std::move(other.path_)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    (void)close();
    zip_ = other.release();
    path_ = std::move(other.path_);
  }
  return *this;
}

zip_t* ZipArchive::release() { return std::exchange(zip_, nullptr); }

Status ZipArchive::close() {
  zip_t* zip = release();
  if (zip == nullptr) return {};
  // Opened read-only: closing writes nothing, it only releases.
  if (zip_close(zip) == 0) return {};
  // A failed zip_close leaves the archive allocated, with the error inside it. The message is
  // therefore built first, and only then does zip_discard free the archive.
  Error failure = error("", zip_get_error(zip));
  zip_discard(zip);
  return Fail(std::move(failure));
}

std::expected<ZipArchive, Error> ZipArchive::Open(const std::filesystem::path& path) {
  ZipArchive archive;
  // Set before anything can fail, because error() puts this path into its messages.
  archive.path_ = platform::PathText(path);
  // Under the name every other file call uses, so that libzip opens the
  // file this layer wrote (on Windows a plain name would be normalised).
  auto native = platform::NativePathText("zip", path);
  if (!native) return Fail(std::move(native.error()));
  ZipErrorValue failure;
  // Through a file source, so a system error keeps its errno text.
  zip_source_t* source = zip_source_file_create(native->c_str(), 0, -1, failure.get());
  if (source == nullptr) return Fail(archive.error("", failure.get()));
  archive.zip_ = zip_open_from_source(source, ZIP_RDONLY, failure.get());
  if (archive.zip_ == nullptr) {
    // libzip takes over the source only when opening succeeds; after a failure it is still ours to
    // free.
    zip_source_free(source);
    return Fail(archive.error("", failure.get()));
  }
  return archive;
}

std::uint64_t ZipArchive::size() const {
  // libzip reports -1 when there is no archive, which becomes zero entries here instead of a huge
  // unsigned count.
  const zip_int64_t count = zip_get_num_entries(zip_, 0);
  return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

std::expected<ZipEntry, Error> ZipArchive::entry(std::uint64_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  // ZIP_FL_ENC_RAW asks for the name's bytes unconverted; SameEntries in the layout check compares
  // them with the bytes it parses itself.
  if (zip_stat_index(zip_, index, ZIP_FL_ENC_RAW, &stat) != 0) return Fail(error("", zip_get_error(zip_)));
  ZipEntry entry;
  entry.index = index;
  entry.name = stat.name;
  entry.size = stat.size;
  entry.compressed_size = stat.comp_size;
  entry.crc = stat.crc;
  entry.method = stat.comp_method;
  entry.encrypted = stat.encryption_method != ZIP_EM_NONE;
  if (zip_file_get_external_attributes(zip_, index, 0, &entry.host, &entry.external) != 0) {
    return Fail(error(entry.name, zip_get_error(zip_)));
  }
  return entry;
}

Error ZipArchive::error(const std::string& entry_name, zip_error_t* error) const {
  return Error(Describe(path_, entry_name, error));
}

Error ZipArchive::error(const std::string& entry_name, int zip_code) const {
  ZipErrorValue value(zip_code);
  return Error(Describe(path_, entry_name, value.get()));
}

// The input buffer gets its full 256 KiB here and is reused by each deflated entry; stored entries
// read straight into the caller's buffer.
EntryDecoder::EntryDecoder(std::unique_ptr<Inflater> inflater) : inflater_(std::move(inflater)), input_(kInputChunk) {}

std::expected<EntryData, Error> EntryData::Open(const ZipArchive& archive, const ZipEntry& entry,
                                                EntryDecoder& decoder) {
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    return Fail(archive.error(entry.name, ZIP_ER_COMPNOTSUPP));
  }
  if (entry.encrypted) return Fail(archive.error(entry.name, ZIP_ER_ENCRNOTSUPP));
  EntryData data;
  // Only the address is kept, for wording errors, so the archive must stay alive and in place
  // while the entry is read.
  data.archive_ = &archive;
  data.decoder_ = &decoder;
  data.name_ = entry.name;
  data.deflated_ = entry.method == kMethodDeflated;
  data.declared_ = entry.size;
  data.expected_crc_ = entry.crc;
  // The stored bytes as they are: libzip's own decoders are never used.
  data.file_ = ZipFile(zip_fopen_index(archive.get(), entry.index, ZIP_FL_COMPRESSED));
  if (data.file_.get() == nullptr) return Fail(archive.error(entry.name, zip_get_error(archive.get())));
  // The inflater may still be in the middle of an earlier entry's stream. The new EntryData starts
  // with an empty pending_, so none of that entry's input carries over either.
  if (data.deflated_) decoder.inflater_->Reset();
  return data;
}

std::expected<EntryData, Error> EntryData::FromSource(Source source, const ZipEntry& entry, EntryDecoder& decoder) {
  EntryData data;
  // The name comes first because Broken() uses it. archive_ stays null on this path, so errors
  // carry the entry's name without an archive path.
  data.name_ = entry.name;
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) return Fail(data.Broken(ZIP_ER_COMPNOTSUPP));
  if (entry.encrypted) return Fail(data.Broken(ZIP_ER_ENCRNOTSUPP));
  data.decoder_ = &decoder;
  data.source_ = std::move(source);
  data.deflated_ = entry.method == kMethodDeflated;
  data.declared_ = entry.size;
  data.expected_crc_ = entry.crc;
  if (data.deflated_) decoder.inflater_->Reset();
  return data;
}

std::expected<std::size_t, Error> EntryData::Read(std::span<std::byte> data) {
  if (ended_) return 0;
  // Never ask for more than one byte past the declared size: enough to see
  // that the data run longer, without decoding any more of them.
  const std::uint64_t room = declared_ - std::min(produced_, declared_) + 1;
  // With 10 bytes declared and 4 produced, at most 7 are asked for; with all 10 produced, a single
  // one, which must not arrive.
  data = data.first(static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), room)));
  auto read = deflated_ ? ReadDeflated(data) : ReadStored(data);
  if (!read) return read;
  // No bytes means the end, so an empty `data` could be mistaken for it. Size and CRC are compared
  // only here: bytes from earlier calls are not confirmed until a Read returns 0.
  if (*read == 0) {
    ended_ = true;
    if (auto finished = Finish(); !finished) return Fail(finished.error());
    return 0;
  }
  produced_ += *read;
  if (produced_ > declared_) return Fail(Broken(ZIP_ER_INCONS));
  crc_ = Crc32(crc_, data.first(*read));
  return read;
}

std::expected<std::size_t, Error> EntryData::ReadStored(std::span<std::byte> data) { return ReadInput(data); }

std::expected<std::size_t, Error> EntryData::ReadDeflated(std::span<std::byte> data) {
  Inflater& inflater = *decoder_->inflater_;
  for (;;) {
    // pending_ views the decoder's buffer, which the next ReadInput overwrites, so it is refilled
    // only once every byte has been consumed.
    if (pending_.empty() && !input_ended_) {
      auto read = ReadInput(decoder_->input_);
      if (!read) return read;
      pending_ = std::span<const std::byte>(decoder_->input_).first(*read);
      input_ended_ = *read == 0;
    }
    // Also called with empty input after the stored bytes end, to fetch output the inflater still
    // holds back.
    const auto step = inflater.Inflate(pending_, data);
    if (!step) return Fail(Broken(ZIP_ER_COMPRESSED_DATA));
    pending_ = pending_.subspan(step->consumed);
    // Output goes out before the end is reported: a step that both produces and finishes returns
    // its bytes, and the next call finds the end.
    if (step->produced > 0) return step->produced;
    if (step->finished) return 0;
    // Neither output nor the end of the stream, with all stored bytes used: cut short.
    if (input_ended_ && step->consumed == 0) return Fail(Broken(ZIP_ER_EOF));
  }
}

std::expected<std::size_t, Error> EntryData::ReadInput(std::span<std::byte> data) {
  if (source_) return source_(data);
  const zip_int64_t read = zip_fread(file_.get(), data.data(), data.size());
  if (read < 0) return Fail(archive_->error(name_, zip_file_get_error(file_.get())));
  return static_cast<std::size_t>(read);
}

Status EntryData::Finish() {
  // Data that run too long already fail in Read, so a difference here means they ended early.
  if (produced_ != declared_) return Fail(Broken(ZIP_ER_INCONS));
  if (crc_ != expected_crc_) return Fail(Broken(ZIP_ER_CRC));
  return {};
}

Status EntryData::Close() {
  // Data from a source have no libzip handle to close.
  if (source_) return {};
  if (const int code = file_.close(); code != 0) return Fail(Broken(code));
  return {};
}

Error EntryData::Broken(int zip_code) const {
  if (archive_ != nullptr) return archive_->error(name_, zip_code);
  ZipErrorValue value(zip_code);
  return Error(name_ + ": " + zip_error_strerror(value.get()));
}

}  // namespace updater
